// The project document: the size limit of its text and the compiled document schema that
// Project::parse and Project::validate check against (see records.hpp for those members).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/model/records.hpp"
#include "platform/json_schema/json_schema.hpp"

namespace pellumbrax::model {

// 12 MiB: the most bytes a document text, or the compact text of a project, may have.
inline constexpr size_t max_document_bytes = 12582912;

// The embedded document schema, compiled on first use and shared by every thread after that.
const json_schema::Validator& map_validator();

// Project::parse and Project::validate as the document rules are written: the text parsed into
// a generic value (or the project written into one), the compiled schema over it, the records
// read from it. Same results, slower; parse and validate take this way only to name what a
// document breaks (or, for parse, to keep the last of repeated keys).
Project parse_through_value(std::string_view text);
void validate_through_value(const Project& project);

}  // namespace pellumbrax::model
