// The embedded prompt library: every instruction the system gives a model, cut into named
// sections. `text` hands a section out as it stands; `render` fills its {{field}} placeholders.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellumbrax::prompts {

// One (field name, value) pair of a render call. Both are borrowed for the call.
using Field = std::pair<std::string_view, std::string_view>;

// One section of the document: its heading key and its trimmed body, both views into the
// embedded constant.
struct Section {
    std::string_view key;
    std::string_view body;
};

// The body of a section, valid for the life of the program.
// Unknown key: Bug "missing prompt section: <key>".
std::string_view text(std::string_view key);

// The body with every {{name}} replaced by the value of the first pair with that name. Values are
// inserted as they stand and never scanned again; pairs naming no field are ignored.
// Bugs: as `text`; "unclosed prompt field"; "missing field <name> in prompt <key>".
std::string render(std::string_view key, std::initializer_list<Field> fields);
std::string render(std::string_view key, std::span<const Field> fields);

// The section table, ordered byte-wise by key; built on first use from any thread.
std::span<const Section> sections();

// The steps below are the library's own; they are public so that their failure paths, which the
// shipped document never reaches, can be exercised on small documents.

// Cuts a document into its sections (the text before the first "\n## " is the preamble and no
// section) and returns them ordered byte-wise by key.
// Bugs: "prompt section needs a body"; "duplicate prompt section: <key>".
std::vector<Section> parse_document(std::string_view document);

// Fills the fields of `body`; `key` only names the section in the missing-field message.
std::string fill_fields(std::string_view key, std::string_view body, std::span<const Field> fields);

}  // namespace pellumbrax::prompts
