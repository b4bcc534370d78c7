// Quick answers about a project in memory for the document checks: whether its records meet the
// document schema, and how long its compact text is, without building or writing anything.
#pragma once

#include <cstddef>
#include <string>

#include "core/model/records.hpp"

namespace pellumbrax::model {

// Whether the project's JSON form meets the embedded document schema. Only yes or no: the
// violation to report is named by the compiled schema (document.cpp).
bool schema_holds(const Project& project);

// The byte length of json::to_text(project), counted as the compact writer goes.
size_t compact_size(const Project& project);

// json::to_text(project), written into a buffer of its final size: a large map's text grown by
// doubling costs more in fresh memory pages than the writing itself.
std::string compact_text(const Project& project);
// The same, into a buffer of `capacity` bytes to start with: a close guess (the length of the
// text the project was read from) spares the counting pass; a short guess only grows the buffer.
std::string compact_text(const Project& project, size_t capacity);

}  // namespace pellumbrax::model
