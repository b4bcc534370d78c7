module.exports = () => 'a:' + require('pb-fixture-b')();
