// One standalone document (Markdown, a Mermaid flowchart or a plain-text diagram) written by the
// model from cards the user selected, with the links among them. Nothing is stored.
//
// For the command table (one call):
//   generate_selection_document {id, cardIds, format, title, instruction, language}
//     -> json::to_text(generate(store, model_output, id, cardIds, format, title, instruction,
//                               app::english_name(language)))
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/bodies.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::model {
struct Project;
}
namespace pellumbrax::store {
class Store;
}

namespace pellumbrax::app::selection_document {

enum class Format { markdown, mermaid, text };

constexpr auto json_describe(json::Tag<Format>) {
    return json::enumeration<Format>("enum Format",
                                     {{"markdown", Format::markdown}, {"mermaid", Format::mermaid}, {"text", Format::text}});
}

// The model's answer.
struct Generated {
    std::string content;
};

constexpr auto json_describe(json::Tag<Generated>) {
    return json::record<Generated>("struct Generated", json::field("content", &Generated::content));
}

inline constexpr size_t max_title_scalars = 160;
inline constexpr size_t max_instruction_bytes = 8192;
inline constexpr size_t max_input_bytes = 196608;
inline constexpr const char* schema_name = "zembrook_selection_document";
inline constexpr std::uint32_t max_output_tokens = 16000;

// Sends one structured request and returns the answer's text: the application's model access.
using ModelOutput = std::function<std::string(const ai::StructuredRequest&)>;

// The input object for the chosen cards, every link in it pointing at a chosen card. `title` and
// `instruction` are trimmed here; `language` is the prompt name ("Russian" or "English").
// Fails with "Выберите карточки для документа" or "Карточка не найдена".
nlohmann::json document_input(const model::Project& project, const std::vector<std::string>& card_ids, Format format,
                              std::string_view title, std::string_view instruction, std::string_view language);

// The request for one input text, with the preferred model and effort word (empty for none).
ai::StructuredRequest document_request(std::string input, std::string model, std::string effort);

// The trimmed document of an answer text: "Модель вернула некорректный документ" with the
// parser's message as cause, or "Модель вернула пустой документ".
std::string read_answer(std::string_view answer);

// The whole operation on a project already read, with the preferred model and effort.
std::string generate(const model::Project& project, const ModelOutput& model_output,
                     const std::vector<std::string>& card_ids, Format format, std::string_view title,
                     std::string_view instruction, std::string_view language, const std::string& model,
                     const std::string& effort);

// The command: checks the title and instruction, reads the project and the preferences from the
// store, asks the model and returns the document text.
std::string generate(const store::Store& store, const ModelOutput& model_output, std::string_view id,
                     const std::vector<std::string>& card_ids, Format format, std::string_view title,
                     std::string_view instruction, std::string_view language);

}  // namespace pellumbrax::app::selection_document
