// JSON Schema (draft 2020-12) validation of nlohmann::json values: a schema is compiled once into
// a tree of nodes, then any number of values are checked against it from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellumbrax::json_schema {

// The first violation found: where the offending value sits (an RFC 6901 pointer, "" for the
// value itself; for a missing or an unexpected key, the object that holds it) and an English
// sentence for the broken keyword, e.g. `"" is shorter than 1 character`.
struct Violation {
    std::string pointer;
    std::string description;
    bool operator==(const Violation&) const = default;
};

// Keywords:
//   assertions  type (a name or an array of names), const, enum, minLength, maxLength (counted in
//               Unicode scalar values), pattern (see regex.hpp), minimum, maximum,
//               exclusiveMinimum, exclusiveMaximum, multipleOf, minItems, maxItems, uniqueItems,
//               minProperties, maxProperties, required
//   applicators $ref (local: "#" and "#/..." JSON pointers, percent- and ~0/~1-decoded), $defs,
//               allOf, anyOf, oneOf, not, properties, additionalProperties, prefixItems, items;
//               true and false as schemas
//   identifiers $schema (must name draft 2020-12 when present), $id (only on the root)
//   ignored     annotations (title, description, default, examples, $comment, format, ...) and
//               names that are no keyword of the draft
// A keyword of the draft outside this list (if/then/else, patternProperties, contains, ...) makes
// the schema fail to compile rather than be silently skipped.
//
// Order of checks, which decides the violation reported first: within one schema node
//   $ref target; type; const; enum; minLength, maxLength, pattern; minimum, exclusiveMinimum,
//   maximum, exclusiveMaximum, multipleOf; minItems, maxItems, uniqueItems; minProperties,
//   maxProperties, required (in its listed order), additionalProperties false (naming every
//   unexpected key); allOf, anyOf, oneOf, not; then the members: array items by index
//   (prefixItems, then items), object members in key order (properties, else
//   additionalProperties as a schema).
class Validator {
public:
    // Throws Bug when the schema does not compile: a malformed keyword value, an unknown type name,
    // a $ref that does not resolve or loops without consuming the value, a pattern outside the
    // supported subset, an unsupported keyword or dialect.
    static Validator compile(const nlohmann::json& schema);
    // Reads the schema text as JSON first; text that does not read is a Bug as well.
    static Validator compile_text(std::string_view schema_text);

    // Nothing when the value is valid, else the first violation.
    std::optional<Violation> validate(const nlohmann::json& value) const;
    bool is_valid(const nlohmann::json& value) const;

    struct Tree;

private:
    explicit Validator(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
    std::shared_ptr<const Tree> tree_;
};

// A process-wide validator compiled from embedded schema text on first use. The first caller
// compiles it, callers arriving meanwhile wait, and every later call reads it without a lock.
// Meant for namespace-scope constants:
//     constinit json_schema::LazyValidator MAP_VALIDATOR{&embedded::project_schema};
class LazyValidator {
public:
    using Source = std::string_view (*)();
    constexpr explicit LazyValidator(Source source) noexcept : source_(source) {}
    LazyValidator(const LazyValidator&) = delete;
    LazyValidator& operator=(const LazyValidator&) = delete;

    // Throws Bug when the schema text does not read or compile (and tries again on the next call).
    const Validator& get() const;

private:
    Source source_;
    mutable std::once_flag once_;
    mutable std::optional<Validator> validator_;
};

// RFC 6901 escaping of one reference token: "~" as "~0", "/" as "~1".
std::string escape_pointer_token(std::string_view token);

}  // namespace pellumbrax::json_schema
