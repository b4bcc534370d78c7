// Attaching a context to the failure in flight (rethrow_with) and rendering an exception with its
// nested causes as "outer: cause: cause" (error_chain), and the bounded echo of a value.
#include "platform/error/error.hpp"

namespace pellumbrax {

void rethrow_with(const std::string& context) {
    std::throw_with_nested(Error(context));
}

std::string echoed(std::string_view value) {
    if (value.size() <= max_echoed) return std::string(value);
    // Cut on a character boundary, so the echo stays the start of what was sent.
    size_t cut = max_echoed;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string(value.substr(0, cut)) + "\u2026";
}

namespace {

void append_chain(std::string& out, const std::exception& error) {
    if (!out.empty()) out += ": ";
    out += error.what();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        append_chain(out, cause);
    } catch (...) {
        out += ": unknown error";
    }
}

}  // namespace

std::string error_chain(const std::exception& error) {
    std::string out;
    append_chain(out, error);
    return out;
}

std::string error_chain(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_chain(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace pellumbrax
