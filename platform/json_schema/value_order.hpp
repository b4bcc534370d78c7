// A total order on JSON values that agrees with JSON equality (numbers by their exact value, so
// 1 and 1.0 are equal), for const, enum and uniqueItems.
#pragma once

#include <nlohmann/json.hpp>

namespace pellumbrax::json_schema {

// Negative, zero or positive. Kinds order as null < boolean < number < string < array < object;
// arrays compare element by element, objects by their sorted (key, value) pairs. NaN sorts above
// every other number and equals itself.
int compare_values(const nlohmann::json& a, const nlohmann::json& b);

// Exact comparison of two numbers of any representation (signed, unsigned, floating point).
int compare_numbers(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace pellumbrax::json_schema
