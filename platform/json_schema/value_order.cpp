// Exact comparison across nlohmann's three number representations, without rounding integers
// to double (which would make 2^53 + 1 equal 2^53).
#include "platform/json_schema/value_order.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace pellumbrax::json_schema {

namespace {

using json = nlohmann::json;

int compare_int(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int compare_uint(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_int_uint(int64_t a, uint64_t b) {
    if (a < 0) return -1;
    return compare_uint(uint64_t(a), b);
}

// Every int64, uint64 and double is exact in a long double of 64 significand bits.
static_assert(std::numeric_limits<long double>::digits >= 64);

long double widen(const json& v) {
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
    return static_cast<long double>(v.get<int64_t>());
}

int kind_rank(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return 0;
        case json::value_t::boolean: return 1;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return 2;
        case json::value_t::string: return 3;
        case json::value_t::array: return 4;
        case json::value_t::object: return 5;
        default: return 6;  // binary and discarded values do not occur in parsed JSON
    }
}

}  // namespace

int compare_numbers(const json& a, const json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        const long double x = widen(a), y = widen(b);
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_number_unsigned()) {
        if (b.is_number_unsigned()) return compare_uint(a.get<uint64_t>(), b.get<uint64_t>());
        return -compare_int_uint(b.get<int64_t>(), a.get<uint64_t>());
    }
    if (b.is_number_unsigned()) return compare_int_uint(a.get<int64_t>(), b.get<uint64_t>());
    return compare_int(a.get<int64_t>(), b.get<int64_t>());
}

int compare_values(const json& a, const json& b) {
    const int ra = kind_rank(a), rb = kind_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 0: return 0;
        case 1: return int(a.get<bool>()) - int(b.get<bool>());
        case 2: return compare_numbers(a, b);
        case 3: {
            const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 4: {
            const size_t n = std::min(a.size(), b.size());
            for (size_t i = 0; i < n; ++i)
                if (const int c = compare_values(a[i], b[i])) return c;
            return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
        }
        case 5: {
            auto ia = a.begin(), ib = b.begin();
            for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
                const int k = ia.key().compare(ib.key());
                if (k != 0) return k < 0 ? -1 : 1;
                if (const int c = compare_values(ia.value(), ib.value())) return c;
            }
            if (ia == a.end()) return ib == b.end() ? 0 : -1;
            return 1;
        }
        default: return 0;
    }
}

}  // namespace pellumbrax::json_schema
