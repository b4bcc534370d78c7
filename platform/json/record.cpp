// The message texts of the typed reader: unknown, missing and repeated fields, variants, lengths.
#include "platform/json/record.hpp"

#include "platform/error/error.hpp"

namespace pellumbrax::json {

namespace {

std::string expected_list(const std::string_view* names, size_t count) {
    std::string out;
    if (count == 1) return "expected `" + std::string(names[0]) + "`";
    if (count == 2) return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "expected one of ";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

}  // namespace

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + echoed(key) + "`"; }

std::string unknown_field(std::string_view key, const std::string_view* names, size_t count) {
    std::string out = "unknown field `" + echoed(key) + "`, ";
    return out + (count == 0 ? "there are no fields" : expected_list(names, count));
}

std::string unknown_variant(std::string_view name, const std::string_view* names, size_t count) {
    std::string out = "unknown variant `" + echoed(name) + "`, ";
    return out + (count == 0 ? "there are no variants" : expected_list(names, count));
}

}  // namespace pellumbrax::json
