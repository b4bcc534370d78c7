// Compiling a draft 2020-12 schema into a node table (references become node indices, so
// recursive schemas are plain cycles) and checking values against it.
#include "platform/json_schema/json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <numeric>
#include <set>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json_schema/regex.hpp"
#include "platform/json_schema/value_order.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::json_schema {

using json = nlohmann::json;

namespace {

// Stands for "no such subschema" in the index fields of Node. It can't be 0, because 0 is a real
// index: the root schema is registered first and gets it.
constexpr uint32_t none = UINT32_MAX;
// Deeper values than this are refused rather than walked, to bound the stack.
constexpr size_t max_depth = 1000;

// One bit per type name, so that a list of types folds into a single byte and one AND tests it.
// ["string", "null"] becomes 32 | 1 = 33. "number" and "integer" have separate bits because
// has_type treats them differently.
enum TypeBit : uint8_t {
    t_null = 1,
    t_boolean = 2,
    t_object = 4,
    t_array = 8,
    t_number = 16,
    t_string = 32,
    t_integer = 64,
};

// One compiled schema. An empty optional, an empty vector or none means the keyword was absent and
// checks nothing, so a default Node accepts any value; the schemas true and {} both compile to
// that. Values are copied out of the schema document, so a Node doesn't depend on it afterwards.
struct Node {
    // Set for the schema false. check tests it before the other fields, which keep their defaults
    // in that case.
    bool always_false = false;
    // Target of $ref. Keywords beside $ref still apply: check runs the target first and then goes
    // on with the rest of this node.
    uint32_t ref = none;

    uint8_t types = 0;  // 0: no type keyword
    // The names as the schema gave them, kept in that order for the violation text. Matching uses
    // the bits in types.
    std::vector<std::string> type_names;
    // Records that type was written as an array; the wording of the message depends on it.
    bool type_is_list = false;

    std::optional<json> const_value;
    std::optional<json> enum_values;

    std::optional<uint64_t> min_length, max_length;
    std::optional<Regex> pattern;

    // Limits stay as JSON numbers instead of doubles, so a 64-bit integer limit isn't rounded when
    // it is stored or printed.
    std::optional<json> minimum, exclusive_minimum, maximum, exclusive_maximum, multiple_of;

    std::optional<uint64_t> min_items, max_items;
    bool unique_items = false;
    std::vector<uint32_t> prefix_items;
    // Applies to the elements after those covered by prefix_items, or to the whole array when
    // there are none.
    uint32_t items = none;

    std::optional<uint64_t> min_properties, max_properties;
    std::vector<std::string> required;
    std::map<std::string, uint32_t, std::less<>> properties;
    // Applies to members whose name is not in properties of this same node. Names declared in an
    // allOf branch or behind $ref don't count as declared here.
    uint32_t additional = none;
    // True when additionalProperties is literally false. check_object_self then reports the
    // undeclared names together, before check_members would reach the first one through
    // additional.
    bool additional_false = false;

    std::vector<uint32_t> all_of, any_of, one_of;
    uint32_t not_schema = none;
    std::string not_text;  // the `not` subschema as compact JSON, for its description
};

}  // namespace

// The finished result of a compilation. The uint32_t links inside the nodes are positions in this
// vector, so nodes must not be reordered or removed.
struct Validator::Tree {
    std::vector<Node> nodes;
    uint32_t root = 0;
};

namespace {

// Prints on one line for messages. The replace handler matters: with the default strict handler,
// dump throws on a string holding invalid UTF-8, and describing a bad value would then raise an
// exception instead of returning a violation.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A float without a fractional part counts as an integer, so 3.0 passes and 3.5 does not. The
// finite test is needed because trunc(infinity) equals infinity.
bool is_integral(const json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
}

// Tests the kind of the value against the mask. For the number 2.0, "number" matches at once and
// "integer" matches through is_integral; 2.5 matches "number" alone. Callers must skip the call
// when the mask is 0, as that would refuse every value.
bool has_type(const json& v, uint8_t types) {
    switch (v.type()) {
        case json::value_t::null: return types & t_null;
        case json::value_t::boolean: return types & t_boolean;
        case json::value_t::object: return types & t_object;
        case json::value_t::array: return types & t_array;
        case json::value_t::string: return types & t_string;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return (types & t_number) || ((types & t_integer) && is_integral(v));
        default: return false;
    }
}

// Returns 0 for an unknown name. No real type has that bit value, so compile_type can use it as
// the error signal.
uint8_t type_bit(const std::string& name) {
    static const std::map<std::string, uint8_t, std::less<>> names = {
        {"null", t_null},     {"boolean", t_boolean}, {"object", t_object},   {"array", t_array},
        {"number", t_number}, {"string", t_string},   {"integer", t_integer},
    };
    const auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

// Two integers are divided exactly in 64 bits, since a double can't hold each integer above 2^53.
// As soon as one side is a float, the quotient is tested for being whole: 7.5 / 2.5 = 3 passes, 7
// / 2.5 = 2.8 does not.
bool is_multiple(const json& v, const json& divisor) {
    if (v.is_number_integer() && divisor.is_number_integer()) {
        const uint64_t d = divisor.get<uint64_t>();  // positive, checked when compiled
        // Unsigned values must be handled before the int64_t read below, because they can exceed
        // its range.
        if (v.is_number_unsigned()) return v.get<uint64_t>() % d == 0;
        const int64_t i = v.get<int64_t>();
        // Takes the absolute value in unsigned arithmetic, as negating INT64_MIN as a signed
        // number would overflow. For -6 this gives 6, and 6 % 4 = 2, so -6 is not a multiple of 4.
        const uint64_t magnitude = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
        return magnitude % d == 0;
    }
    const double q = v.get<double>() / divisor.get<double>();
    return std::isfinite(q) && std::trunc(q) == q;
}

// Keywords of the draft whose meaning is not implemented: refusing them beats ignoring an assertion.
const std::set<std::string, std::less<>>& unsupported_keywords() {
    static const std::set<std::string, std::less<>> names = {
        "$anchor", "$dynamicAnchor", "$dynamicRef", "$recursiveAnchor", "$recursiveRef", "$vocabulary",
        "if", "then", "else", "dependentSchemas", "dependentRequired", "dependencies",
        "patternProperties", "propertyNames", "contains", "minContains", "maxContains",
        "unevaluatedItems", "unevaluatedProperties", "contentSchema",
    };
    return names;
}

// Turns %XX escapes of a URI fragment into bytes: "%7E" gives 7 * 16 + 14 = 126, which is '~'. The
// ref parameter is the whole reference and serves just the error text.
std::string percent_decode(std::string_view text, const std::string& ref) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text. The size test comes first, so a reference ending
        // in "%4" is refused without reading past its end.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
            throw Bug("schema $ref \"" + ref + "\" has a bad percent escape");
        out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    return out;
}

// Works through a queue instead of recursing. node_at hands out an index and queues the schema;
// run takes queued schemas one at a time, and compile may queue further ones. An instance serves
// one run, because run moves the node table out at the end. The document must outlive that run, as
// the queue points into it.
class Compiler {
public:
    explicit Compiler(const json& document) : document_(document) {}

    Validator::Tree run() {
        Validator::Tree tree;
        if (document_.is_object()) {
            // Checked before anything is compiled, so a document in another dialect is reported as
            // such and not by whichever keyword happens to fail first.
            if (const auto it = document_.find("$schema"); it != document_.end()) check_dialect(*it);
            if (const auto it = document_.find("$id"); it != document_.end() && !it->is_string())
                fail("", "$id must be a string");
        }
        tree.root = node_at(document_, "");
        while (!pending_.empty()) {
            // Copies the entry, since pop_front destroys the original. Its pointer string is still
            // needed by compile.
            const auto [index, schema, pointer] = pending_.front();
            pending_.pop_front();
            // Compiles into a local and stores it afterwards. compile can append to nodes_ through
            // node_at, and a reference to nodes_[index] held across that call could dangle when
            // the vector grows.
            Node node = compile(*schema, pointer);
            nodes_[index] = std::move(node);
        }
        // Has to wait until the queue is empty: before that, some nodes are still blank
        // placeholders and their links would be missed.
        check_cycles();
        tree.nodes = std::move(nodes_);
        return tree;
    }

private:
    struct Pending {
        uint32_t index;
        // Borrowed address of a subschema inside document_, so functions that queue must pass a
        // reference into the document and not a temporary.
        const json* schema;
        std::string pointer;
    };

    const json& document_;
    std::vector<Node> nodes_;
    // Maps the canonical escaped pointer of a schema, such as "/properties/a~1b", to its node.
    // Each place in the document thus compiles once, however many references lead to it.
    std::map<std::string, uint32_t> by_pointer_;
    std::deque<Pending> pending_;

    [[noreturn]] static void fail(const std::string& pointer, const std::string& why) {
        throw Bug("schema does not compile at #" + pointer + ": " + why);
    }

    static void check_dialect(const json& v) {
        if (!v.is_string() || (v != "https://json-schema.org/draft/2020-12/schema" &&
                               v != "https://json-schema.org/draft/2020-12/schema#"))
            fail("/$schema", "unsupported dialect " + compact(v));
    }

    // Returns the node for a place in the document and creates it on first sight. The index is
    // registered before the schema is compiled, so a schema that refers back to itself finds its
    // own entry here instead of being queued again without end.
    uint32_t node_at(const json& schema, const std::string& pointer) {
        if (const auto it = by_pointer_.find(pointer); it != by_pointer_.end()) return it->second;
        const auto index = uint32_t(nodes_.size());
        nodes_.emplace_back();
        by_pointer_.emplace(pointer, index);
        pending_.push_back({index, &schema, pointer});
        return index;
    }

    uint32_t subschema(const json& parent, const std::string& pointer, const char* key) {
        return node_at(parent.at(key), pointer + "/" + escape_pointer_token(key));
    }

    // Follows a local reference from the document root and returns the node of the target. "#" is
    // the root itself; "#/$defs/a" walks two tokens. The target is compiled as a schema even if it
    // lies under a key that compile would otherwise ignore.
    uint32_t resolve(const json& ref, const std::string& pointer) {
        if (!ref.is_string()) fail(pointer, "$ref must be a string");
        const std::string& text = ref.get_ref<const std::string&>();
        if (text.empty() || text.front() != '#') fail(pointer, "$ref \"" + text + "\" is not a local reference");
        // Percent escapes are undone before the pointer is split, as the pointer is encoded as a
        // URI fragment. "#/a%7E1b" becomes "/a~1b", and the loop below then reads its token as
        // "a/b".
        const std::string fragment = percent_decode(std::string_view(text).substr(1), text);
        if (!fragment.empty() && fragment.front() != '/') fail(pointer, "$ref \"" + text + "\" names an anchor");
        const json* target = &document_;
        // Rebuilt from the decoded tokens, so different spellings of one target, such as
        // "#/$defs/%61" and "#/$defs/a", get the same key and share a node.
        std::string canonical;
        size_t pos = 0;
        while (pos < fragment.size()) {
            // pos is always at a '/', so the token starts one further on. For "/a/" the second
            // round has start = end = 3 and yields an empty token, which is a legal member name.
            const size_t start = pos + 1;
            size_t end = fragment.find('/', start);
            if (end == std::string::npos) end = fragment.size();
            std::string token;
            // Decodes ~0 and ~1 in one pass. Replacing them one after the other could decode
            // twice: "~01" must become "~1", not "/".
            for (size_t i = start; i < end; ++i) {
                if (fragment[i] != '~') {
                    token += fragment[i];
                } else if (i + 1 < end && (fragment[i + 1] == '0' || fragment[i + 1] == '1')) {
                    token += fragment[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    fail(pointer, "$ref \"" + text + "\" has a bad ~ escape");
                }
            }
            // In an object the token is a member name, digits included. In an array it must be a
            // decimal index without leading zeros: "0" and "12" are accepted, "01" and "-" are
            // not. The limit of nine digits keeps stoul from overflowing.
            if (target->is_object()) {
                const auto it = target->find(token);
                if (it == target->end()) fail(pointer, "$ref \"" + text + "\" does not resolve");
                target = &*it;
            } else if (target->is_array() && !token.empty() && token.size() < 10 &&
                       std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       (token == "0" || token.front() != '0') && std::stoul(token) < target->size()) {
                target = &(*target)[std::stoul(token)];
            } else {
                fail(pointer, "$ref \"" + text + "\" does not resolve");
            }
            canonical += '/';
            canonical += escape_pointer_token(token);
            pos = end;
        }
        return node_at(*target, canonical);
    }

    // Reads a size limit. Whole floats are accepted, so 3.0 gives 3.
    static uint64_t count(const json& v, const std::string& pointer, const char* key) {
        // The order counts: is_integral rejects non-numbers before they are compared, and the
        // range test comes before the cast below, because converting an out-of-range double to
        // uint64_t is undefined.
        if (!is_integral(v) || compare_numbers(v, json(0)) < 0 || compare_numbers(v, json(UINT64_MAX)) > 0)
            fail(pointer, std::string(key) + " must be a non-negative integer");
        return v.is_number_float() ? uint64_t(v.get<double>()) : v.get<uint64_t>();
    }

    // Refuses infinity and NaN, which JSON text can't express but a json value built in memory can
    // hold.
    static json number(const json& v, const std::string& pointer, const char* key) {
        if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>())))
            fail(pointer, std::string(key) + " must be a number");
        return v;
    }

    // Queues the elements under pointers such as "/allOf/0", the same form resolve builds, so
    // "#/allOf/0" lands on the same node. The key is appended unescaped and so must not contain
    // '~' or '/'.
    std::vector<uint32_t> schema_list(const json& v, const std::string& pointer, const char* key, bool allow_empty) {
        const std::string at = pointer + "/" + key;
        if (!v.is_array() || (!allow_empty && v.empty())) fail(pointer, std::string(key) + " must be a non-empty array");
        std::vector<uint32_t> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(node_at(v[i], at + "/" + std::to_string(i)));
        return out;
    }

    // Translates a single schema. Subschemas are just registered through node_at, so nesting depth
    // costs no stack here. The pointer locates errors and is the prefix for the pointers of the
    // subschemas.
    Node compile(const json& schema, const std::string& pointer) {
        Node n;
        if (schema.is_boolean()) {
            n.always_false = !schema.get<bool>();
            return n;
        }
        if (!schema.is_object()) fail(pointer, "a schema must be an object or a boolean");

        for (const auto& [key, v] : schema.items()) {
            // Tested ahead of the chain, which would otherwise drop these names silently with the
            // annotations.
            if (unsupported_keywords().count(key)) fail(pointer, "keyword " + key + " is not supported");
            if (key == "$schema") {
                check_dialect(v);
            } else if (key == "$id") {
                // An $id deeper down would change the base against which references resolve, while
                // resolve always starts at the document root.
                if (!pointer.empty()) fail(pointer, "$id is supported only on the root schema");
            } else if (key == "$ref") {
                n.ref = resolve(v, pointer);
            } else if (key == "$defs") {
                if (!v.is_object()) fail(pointer, "$defs must be an object");
                // Every definition compiles, referenced or not, so a broken one is found at once.
                for (const auto& [name, def] : v.items())
                    node_at(def, pointer + "/$defs/" + escape_pointer_token(name));
            } else if (key == "type") {
                compile_type(n, v, pointer);
            } else if (key == "const") {
                n.const_value = v;
            } else if (key == "enum") {
                if (!v.is_array()) fail(pointer, "enum must be an array");
                n.enum_values = v;
            } else if (key == "minLength") {
                n.min_length = count(v, pointer, "minLength");
            } else if (key == "maxLength") {
                n.max_length = count(v, pointer, "maxLength");
            } else if (key == "pattern") {
                if (!v.is_string()) fail(pointer, "pattern must be a string");
                n.pattern = Regex::compile(v.get_ref<const std::string&>());
            } else if (key == "minimum") {
                n.minimum = number(v, pointer, "minimum");
            } else if (key == "exclusiveMinimum") {
                n.exclusive_minimum = number(v, pointer, "exclusiveMinimum");
            } else if (key == "maximum") {
                n.maximum = number(v, pointer, "maximum");
            } else if (key == "exclusiveMaximum") {
                n.exclusive_maximum = number(v, pointer, "exclusiveMaximum");
            } else if (key == "multipleOf") {
                n.multiple_of = number(v, pointer, "multipleOf");
                // Also keeps is_multiple from dividing by zero.
                if (compare_numbers(v, json(0)) <= 0) fail(pointer, "multipleOf must be greater than 0");
            } else if (key == "minItems") {
                n.min_items = count(v, pointer, "minItems");
            } else if (key == "maxItems") {
                n.max_items = count(v, pointer, "maxItems");
            } else if (key == "uniqueItems") {
                if (!v.is_boolean()) fail(pointer, "uniqueItems must be a boolean");
                n.unique_items = v.get<bool>();
            } else if (key == "prefixItems") {
                n.prefix_items = schema_list(v, pointer, "prefixItems", false);
            } else if (key == "items") {
                n.items = subschema(schema, pointer, "items");
            } else if (key == "minProperties") {
                n.min_properties = count(v, pointer, "minProperties");
            } else if (key == "maxProperties") {
                n.max_properties = count(v, pointer, "maxProperties");
            } else if (key == "required") {
                compile_required(n, v, pointer);
            } else if (key == "properties") {
                if (!v.is_object()) fail(pointer, "properties must be an object");
                for (const auto& [name, sub] : v.items())
                    n.properties.emplace(name, node_at(sub, pointer + "/properties/" + escape_pointer_token(name)));
            } else if (key == "additionalProperties") {
                n.additional = subschema(schema, pointer, "additionalProperties");
                // The node is registered in this case too; the flag just selects the collective
                // message.
                n.additional_false = v.is_boolean() && !v.get<bool>();
            } else if (key == "allOf") {
                n.all_of = schema_list(v, pointer, "allOf", false);
            } else if (key == "anyOf") {
                n.any_of = schema_list(v, pointer, "anyOf", false);
            } else if (key == "oneOf") {
                n.one_of = schema_list(v, pointer, "oneOf", false);
            } else if (key == "not") {
                n.not_schema = subschema(schema, pointer, "not");
                n.not_text = compact(v);
            }
            // Anything else is an annotation (title, description, default, format, ...) or no
            // keyword of the draft at all; both are ignored, as the draft says.
        }
        return n;
    }

    // Fills the mask, the names and the list flag. ["string", "string"] is refused because the bit
    // is already set, while ["number", "integer"] passes because the two bits differ.
    static void compile_type(Node& n, const json& v, const std::string& pointer) {
        std::vector<std::string> names;
        if (v.is_string()) {
            names.push_back(v.get<std::string>());
        } else if (v.is_array() && !v.empty()) {
            n.type_is_list = true;
            for (const auto& t : v) {
                if (!t.is_string()) fail(pointer, "type must hold type names");
                names.push_back(t.get<std::string>());
            }
        } else {
            fail(pointer, "type must be a type name or a non-empty array of them");
        }
        for (const auto& name : names) {
            const uint8_t bit = type_bit(name);
            if (bit == 0) fail(pointer, "unknown type \"" + name + "\"");
            if (n.types & bit) fail(pointer, "type \"" + name + "\" is repeated");
            n.types |= bit;
        }
        n.type_names = std::move(names);
    }

    // Keeps the order of the schema, so the first missing name in that order is the one reported.
    // The set is there to detect repeats.
    static void compile_required(Node& n, const json& v, const std::string& pointer) {
        if (!v.is_array()) fail(pointer, "required must be an array");
        std::set<std::string> seen;
        for (const auto& name : v) {
            if (!name.is_string()) fail(pointer, "required must hold strings");
            if (!seen.insert(name.get<std::string>()).second) fail(pointer, "required repeats " + compact(name));
            n.required.push_back(name.get<std::string>());
        }
    }

    // A cycle through $ref, allOf, anyOf, oneOf and not would check the same value forever.
    void check_cycles() const {
        // Depth-first search with its own stack, so a long chain of references can't exhaust the
        // call stack. Reaching a node in state 1 closes a cycle; reaching one in state 2 is just
        // sharing, as when two allOf branches refer to the same definition.
        std::vector<uint8_t> state(nodes_.size(), 0);  // 0 new, 1 on the path, 2 done
        std::vector<std::string> pointer_of(nodes_.size());
        for (const auto& [p, i] : by_pointer_) pointer_of[i] = p;
        struct Frame {
            uint32_t node;
            std::vector<uint32_t> edges;
            size_t next = 0;
        };
        // Lists the links that check follows with the same value. properties, additional,
        // prefix_items and items are left out on purpose: they move to a child value, so a cycle
        // through them ends when the value does. A tree node whose property "next" refers to "#"
        // is therefore valid, while {"$ref": "#"} at the root is not.
        auto edges = [&](uint32_t i) {
            const Node& n = nodes_[i];
            std::vector<uint32_t> e;
            if (n.ref != none) e.push_back(n.ref);
            e.insert(e.end(), n.all_of.begin(), n.all_of.end());
            e.insert(e.end(), n.any_of.begin(), n.any_of.end());
            e.insert(e.end(), n.one_of.begin(), n.one_of.end());
            if (n.not_schema != none) e.push_back(n.not_schema);
            return e;
        };
        for (uint32_t start = 0; start < nodes_.size(); ++start) {
            if (state[start]) continue;
            std::vector<Frame> stack;
            stack.push_back({start, edges(start)});
            state[start] = 1;
            while (!stack.empty()) {
                Frame& top = stack.back();
                if (top.next == top.edges.size()) {
                    state[top.node] = 2;
                    stack.pop_back();
                    continue;
                }
                // Advances next before anything is pushed. The push_back below may move the
                // frames, after which top must not be used.
                const uint32_t to = top.edges[top.next++];
                if (state[to] == 1) fail(pointer_of[to], "the schema refers to itself without consuming the value");
                if (state[to] == 0) {
                    state[to] = 1;
                    stack.push_back({to, edges(to)});
                }
            }
        }
    }
};

// One validation run: the path to the current value, and where to put the violation (null while
// probing the branches of anyOf, oneOf and not, which need only a yes or no).
struct Run {
    const Validator::Tree& tree;
    // Object keys are borrowed from the value under check, so no strings are copied along the way;
    // array positions are stored as numbers.
    std::vector<std::variant<const std::string*, size_t>> path;
    // Written at most once per run, because a failure that is being reported ends the walk.
    Violation* out;
};

// Formats the path as a JSON Pointer: key "a/b" followed by position 2 gives "/a~1b/2". The empty
// path gives "", the top-level value.
std::string render_pointer(const Run& run) {
    std::string p;
    for (const auto& seg : run.path) {
        p += '/';
        if (const auto* key = std::get_if<const std::string*>(&seg))
            p += escape_pointer_token(**key);
        else
            p += std::to_string(std::get<size_t>(seg));
    }
    return p;
}

// Records the violation and returns false, so checks can write return fail(...). The text comes
// from a callable that isn't run while probing, which avoids printing a possibly large value for
// each branch that fails.
template <typename Describe>
bool fail(Run& run, Describe&& describe) {
    if (run.out) *run.out = Violation{render_pointer(run), describe()};
    return false;
}

// Declared early because the functions below recurse into it, either with the same value (probe,
// check_in_place) or with a child of it (check_member).
bool check(uint32_t index, const json& v, Run& run);

// The step from a value to one of its children. The path size equals the nesting depth, so 1000
// levels are walked and the next is refused. With cycles on the same value excluded at compile
// time, this bounds the recursion. Each exit must pop what was pushed, or later violations would
// show a wrong path.
bool check_member(uint32_t index, const json& v, Run& run, std::variant<const std::string*, size_t> seg) {
    run.path.push_back(seg);
    if (run.path.size() > max_depth) {
        const bool ok = fail(run, [] { return std::string("value is nested too deeply"); });
        run.path.pop_back();
        return ok;
    }
    const bool ok = check(index, v, run);
    run.path.pop_back();
    return ok;
}

// Checks quietly and restores the previous target. Saving it matters when probes nest: an inner
// probe puts back null, so the outer one stays quiet.
bool probe(uint32_t index, const json& v, Run& run) {
    Violation* saved = run.out;
    run.out = nullptr;
    const bool ok = check(index, v, run);
    run.out = saved;
    return ok;
}

// Lengths count Unicode scalar values, not bytes. "é" takes 2 bytes in UTF-8, so with minLength 2
// it passes the cheap byte test and then fails with a count of 1.
bool check_string(const Node& n, const json& v, Run& run) {
    const std::string& s = v.get_ref<const std::string&>();
    if (n.min_length && (s.size() < *n.min_length || unicode::scalar_count(s) < *n.min_length))
        return fail(run, [&] { return compact(v) + " is shorter than " + plural(*n.min_length, "character", "characters"); });
    // A string has no more scalar values than bytes, so short strings need no count.
    if (n.max_length && s.size() > *n.max_length && unicode::scalar_count(s) > *n.max_length)
        return fail(run, [&] { return compact(v) + " is longer than " + plural(*n.max_length, "character", "characters"); });
    if (n.pattern && !n.pattern->search(s))
        return fail(run, [&] { return compact(v) + " does not match \"" + n.pattern->source() + "\""; });
    return true;
}

// Goes through compare_numbers and never converts to double here, so 64-bit integers aren't
// rounded first. The plain limits accept equality, the exclusive ones refuse it.
bool check_number(const Node& n, const json& v, Run& run) {
    if (n.minimum && compare_numbers(v, *n.minimum) < 0)
        return fail(run, [&] { return compact(v) + " is less than the minimum of " + compact(*n.minimum); });
    if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0)
        return fail(run, [&] {
            return compact(v) + " is less than or equal to the minimum of " + compact(*n.exclusive_minimum);
        });
    if (n.maximum && compare_numbers(v, *n.maximum) > 0)
        return fail(run, [&] { return compact(v) + " is greater than the maximum of " + compact(*n.maximum); });
    if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0)
        return fail(run, [&] {
            return compact(v) + " is greater than or equal to the maximum of " + compact(*n.exclusive_maximum);
        });
    if (n.multiple_of && !is_multiple(v, *n.multiple_of))
        return fail(run, [&] { return compact(v) + " is not a multiple of " + compact(*n.multiple_of); });
    return true;
}

// Sorts positions instead of elements, which leaves the array untouched and avoids copying it.
// Equal elements end up next to each other, so comparing neighbours is enough and not every pair
// has to be tested. This relies on compare_values being a consistent order across different types.
bool has_duplicates(const json& array) {
    if (array.size() < 2) return false;
    std::vector<size_t> order(array.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return compare_values(array[a], array[b]) < 0; });
    for (size_t i = 1; i < order.size(); ++i)
        if (compare_values(array[order[i - 1]], array[order[i]]) == 0) return true;
    return false;
}

// Limits on the array as a whole; check_members looks at the elements. Uniqueness comes last, as
// it costs the most.
bool check_array_self(const Node& n, const json& v, Run& run) {
    if (n.min_items && v.size() < *n.min_items)
        return fail(run, [&] { return compact(v) + " has less than " + plural(*n.min_items, "item", "items"); });
    if (n.max_items && v.size() > *n.max_items)
        return fail(run, [&] { return compact(v) + " has more than " + plural(*n.max_items, "item", "items"); });
    if (n.unique_items && has_duplicates(v))
        return fail(run, [&] { return compact(v) + " has non-unique elements"; });
    return true;
}

bool check_object_self(const Node& n, const json& v, Run& run) {
    if (n.min_properties && v.size() < *n.min_properties)
        return fail(run, [&] {
            return compact(v) + " has less than " + plural(*n.min_properties, "property", "properties");
        });
    if (n.max_properties && v.size() > *n.max_properties)
        return fail(run, [&] {
            return compact(v) + " has more than " + plural(*n.max_properties, "property", "properties");
        });
    for (const auto& name : n.required)
        if (!v.contains(name)) return fail(run, [&] { return compact(json(name)) + " is a required property"; });
    if (n.additional_false) {
        // Collects the undeclared names first so that one message can list them, for example
        // "('a', 'b' were unexpected)". The pointers refer to keys stored in v.
        std::vector<const std::string*> unexpected;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!n.properties.count(it.key())) unexpected.push_back(&it.key());
        if (!unexpected.empty())
            return fail(run, [&] {
                std::string d = "Additional properties are not allowed (";
                for (size_t i = 0; i < unexpected.size(); ++i) d += (i ? ", '" : "'") + *unexpected[i] + "'";
                return d + (unexpected.size() == 1 ? " was unexpected)" : " were unexpected)");
            });
    }
    return true;
}

// Applies the keywords that test this same value against other schemas. allOf branches run with
// reporting on, so the violation names the exact cause. The others are probed, since one failing
// branch doesn't make the value invalid, and they report a summary at this level.
bool check_in_place(const Node& n, const json& v, Run& run) {
    for (uint32_t s : n.all_of)
        if (!check(s, v, run)) return false;
    if (!n.any_of.empty() &&
        std::none_of(n.any_of.begin(), n.any_of.end(), [&](uint32_t s) { return probe(s, v, run); }))
        return fail(run, [&] {
            return compact(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword";
        });
    if (!n.one_of.empty()) {
        size_t passed = 0;
        // Stops at the second match, as further branches can't change the verdict.
        for (uint32_t s : n.one_of)
            if (probe(s, v, run) && ++passed > 1) break;
        if (passed == 0)
            return fail(run, [&] {
                return compact(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword";
            });
        if (passed > 1)
            return fail(run, [&] {
                return compact(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword";
            });
    }
    if (n.not_schema != none && probe(n.not_schema, v, run))
        return fail(run, [&] { return n.not_text + " is not allowed for " + compact(v); });
    return true;
}

// Chooses the schema for each child. With two prefixItems and an items schema, elements 0 and 1
// use their own and element 2 onwards uses items. A child for which no schema is found is accepted
// unchecked.
bool check_members(const Node& n, const json& v, Run& run) {
    if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) {
            const uint32_t s = i < n.prefix_items.size() ? n.prefix_items[i] : n.items;
            if (s != none && !check_member(s, v[i], run, i)) return false;
        }
    } else if (v.is_object()) {
        if (n.properties.empty() && n.additional == none) return true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto p = n.properties.find(it.key());
            const uint32_t s = p != n.properties.end() ? p->second : n.additional;
            if (s != none && !check_member(s, it.value(), run, &it.key())) return false;
        }
    }
    return true;
}

// Runs the keywords of one node in a fixed order and stops at the first failure, which decides
// which violation gets reported. Children come last, so problems of a container are reported
// before those inside it. Keywords for another kind of value are skipped: minLength says nothing
// about a number.
bool check(uint32_t index, const json& v, Run& run) {
    const Node& n = run.tree.nodes[index];
    if (n.always_false) return fail(run, [&] { return "False schema does not allow " + compact(v); });
    if (n.ref != none && !check(n.ref, v, run)) return false;
    if (n.types && !has_type(v, n.types))
        return fail(run, [&] {
            // The plural wording needs a list with at least two names; ["string"] reads like
            // "string".
            std::string d = compact(v) + (n.type_is_list && n.type_names.size() > 1 ? " is not of types " : " is not of type ");
            for (size_t i = 0; i < n.type_names.size(); ++i) d += (i ? ", \"" : "\"") + n.type_names[i] + "\"";
            return d;
        });
    if (n.const_value && compare_values(v, *n.const_value) != 0)
        return fail(run, [&] { return compact(*n.const_value) + " was expected"; });
    if (n.enum_values && std::none_of(n.enum_values->begin(), n.enum_values->end(),
                                      [&](const json& e) { return compare_values(v, e) == 0; }))
        return fail(run, [&] { return compact(v) + " is not one of " + compact(*n.enum_values); });
    if (v.is_string() && !check_string(n, v, run)) return false;
    if (v.is_number() && !check_number(n, v, run)) return false;
    if (v.is_array() && !check_array_self(n, v, run)) return false;
    if (v.is_object() && !check_object_self(n, v, run)) return false;
    if (!check_in_place(n, v, run)) return false;
    return check_members(n, v, run);
}

}  // namespace

// The tree is complete and const before it is shared. It holds no reference to the schema
// argument, so the caller may discard that afterwards.
Validator Validator::compile(const json& schema) {
    return Validator(std::make_shared<const Tree>(Compiler(schema).run()));
}

Validator Validator::compile_text(std::string_view schema_text) {
    json schema;
    try {
        // The try block covers just the parsing, so errors from compiling keep their own message
        // with the schema pointer.
        schema = json::parse(schema_text);
    } catch (const json::exception& e) {
        throw Bug(std::string("schema text is not JSON: ") + e.what());
    }
    return compile(schema);
}

// Returns nothing for a valid value and otherwise the first violation found, not a full list.
std::optional<Violation> Validator::validate(const json& value) const {
    Violation violation;
    Run run{*tree_, {}, &violation};
    if (check(tree_->root, value, run)) return std::nullopt;
    return violation;
}

bool Validator::is_valid(const json& value) const {
    // A null target from the start makes the whole run behave like a probe: same verdict, no
    // message built.
    Run run{*tree_, {}, nullptr};
    return check(tree_->root, value, run);
}

const Validator& LazyValidator::get() const {
    // Compiles on first use, with concurrent callers waiting for the one that does the work. If
    // source_ or the compilation throws, call_once doesn't count the call as done: the exception
    // reaches this caller and the next one tries again.
    std::call_once(once_, [this] { validator_.emplace(Validator::compile_text(source_())); });
    return *validator_;
}

// Escapes one token of a JSON Pointer. Working character by character means the '~' it writes is
// never escaped again: "a~/b" becomes "a~0~1b". The keys in by_pointer_ depend on compile and
// resolve both using this form.
std::string escape_pointer_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

}  // namespace pellumbrax::json_schema
