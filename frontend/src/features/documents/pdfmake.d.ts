// The PDF library's browser build ships no type declarations.
declare module "pdfmake/build/pdfmake";
declare module "pdfmake/build/vfs_fonts";
