// The project document: the size limit of its text and the compiled document schema that
// Project::parse and Project::validate check against (see records.hpp for those members).
#pragma once

#include <cstddef>

#include "platform/json_schema/json_schema.hpp"

namespace pellumbrax::model {

// 12 MiB: the most bytes a document text, or the compact text of a project, may have.
inline constexpr size_t max_document_bytes = 12582912;

// The embedded document schema, compiled on first use and shared by every thread after that.
const json_schema::Validator& map_validator();

}  // namespace pellumbrax::model
