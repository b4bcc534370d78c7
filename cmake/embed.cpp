// Build-time tool: writes a data file as a C++ byte array behind a string_view accessor.
// Usage: pb_embed_tool <symbol> <input> <out.cpp> <out.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s symbol input out.cpp out.hpp\n", argv[0]);
        return 2;
    }
    const std::string symbol = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const std::vector<unsigned char> data{std::istreambuf_iterator<char>(in), {}};

    std::string cpp;
    cpp.reserve(data.size() * 5 + 512);
    cpp += "#include \"embedded/" + symbol + ".hpp\"\n\nnamespace {\nalignas(16) const unsigned char bytes[] = {";
    char buf[8];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 20 == 0) cpp += "\n";
        std::snprintf(buf, sizeof buf, "%u,", data[i]);
        cpp += buf;
    }
    cpp += "0};\n}\n\nnamespace pellumbrax::embedded {\nstd::string_view " + symbol +
           "() { return {reinterpret_cast<const char*>(bytes), " + std::to_string(data.size()) +
           "}; }\n}\n";
    const std::string hpp = "#pragma once\n#include <string_view>\n\nnamespace pellumbrax::embedded {\nstd::string_view " +
                            symbol + "();\n}\n";
    for (auto [path, text] : {std::pair<const char*, const std::string*>{argv[3], &cpp}, {argv[4], &hpp}}) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *text;
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path);
            return 1;
        }
    }
    return 0;
}
