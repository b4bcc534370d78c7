// Gathering the chosen cards into one model input, and reading the document the model writes.
#include "app/selection_document/selection_document.hpp"

#include <chrono>
#include <set>

#include "core/model/card_links.hpp"
#include "core/model/records.hpp"
#include "core/prompts/prompts.hpp"
#include "core/store/store.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app::selection_document {

namespace {

// Asks the model for an object with exactly one string, content, the same field that Generated
// reads back.
constexpr std::string_view document_schema =
    R"({"type":"object","additionalProperties":false,"required":["content"],)"
    R"("properties":{"content":{"type":"string"}}})";

// The ids of `ids` that are chosen, in order, repeats kept.
nlohmann::json chosen_only(const std::vector<std::string>& ids, const std::set<std::string, std::less<>>& chosen) {
    // Starts as an array so that a card with no chosen links gives [] in the input; a default json
    // value would give null.
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& id : ids)
        if (chosen.contains(id)) out.push_back(id);
    return out;
}

// Children, parent, references and relations are each cut down to the chosen ids, but the body is
// copied whole, so its text may still mention cards outside the selection. For example, with a and
// b chosen, a relation from a to c is dropped while a link to c stays in the text.
nlohmann::json card_object(const model::Card& card, const std::set<std::string, std::less<>>& chosen) {
    nlohmann::json relations = nlohmann::json::array();
    for (const model::Relation& relation : card.relations)
        if (chosen.contains(relation.target)) relations.push_back(json::to_value(relation));
    nlohmann::json object = nlohmann::json::object();
    object["children"] = chosen_only(model::branch_links(card), chosen);
    object["id"] = card.id;
    // Null covers both a card without an origin and one whose parent isn't chosen. Both arms are
    // json values so that the conditional has a single type.
    object["parent"] = card.origin && chosen.contains(card.origin->parentId) ? nlohmann::json(card.origin->parentId)
                                                                               : nlohmann::json(nullptr);
    object["references"] = chosen_only(model::links(card), chosen);
    object["relations"] = std::move(relations);
    object["text"] = card.body;
    object["title"] = std::string(card.heading());
    return object;
}

// The title is counted in Unicode scalars and the instruction in bytes, so 4096 two-byte Cyrillic
// letters already fill the 8192 allowed. Both are measured before trimming, so surrounding spaces
// count, and a value exactly at its limit passes.
void check_description(std::string_view title, std::string_view instruction) {
    if (unicode::scalar_count(title) > max_title_scalars || instruction.size() > max_instruction_bytes)
        throw Error("Описание документа слишком длинное");
}

// The compact input text, refused when the model could not take it whole.
std::string input_text(const nlohmann::json& input) {
    // Measures the serialized JSON, so keys, quotes and escapes count towards the limit as well as
    // the cards' text.
    std::string text = json::dump(input);
    if (text.size() > max_input_bytes) throw Error("Слишком много текста для генерации одного документа");
    return text;
}

// An effort that doesn't serialize to a string becomes the empty word, which stands for no effort.
std::string effort_word(const ai::ReasoningEffort::Value& effort) {
    const nlohmann::json value = json::to_value(effort);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

nlohmann::json document_input(const model::Project& project, const std::vector<std::string>& card_ids, Format format,
                              std::string_view title, std::string_view instruction, std::string_view language) {
    // The set removes repeats, so a size difference reveals a duplicate: a, b, a gives 2 against
    // 3. This runs before any lookup, so a selection with both a duplicate and an unknown id is
    // refused as a bad selection.
    const std::set<std::string, std::less<>> chosen(card_ids.begin(), card_ids.end());
    if (chosen.empty() || chosen.size() != card_ids.size()) throw Error("Выберите карточки для документа");
    nlohmann::json cards = nlohmann::json::array();
    // Cards go out in the order of card_ids, not in the project's order.
    for (const std::string& id : card_ids) {
        const model::Card* card = project.card(id);
        if (!card) throw Error("Карточка не найдена");
        cards.push_back(card_object(*card, chosen));
    }
    nlohmann::json input = nlohmann::json::object();
    input["cards"] = std::move(cards);
    input["documentTitle"] = std::string(unicode::trim(title));
    input["format"] = json::to_value(format);
    input["instruction"] = std::string(unicode::trim(instruction));
    input["language"] = std::string(language);
    return input;
}

// The text goes in as the prompt unchanged, so the caller must already have checked its size.
ai::StructuredRequest document_request(std::string input, std::string model, std::string effort) {
    ai::StructuredRequest request;
    request.timeout = std::chrono::seconds(160);
    request.model = std::move(model);
    request.effort = std::move(effort);
    request.schema_name = schema_name;
    request.schema = std::string(document_schema);
    request.instructions = std::string(prompts::text("selection_document"));
    request.prompt = std::move(input);
    request.max_output_tokens = max_output_tokens;
    return request;
}

// Parsing and emptiness fail with different messages. The trimmed content is a view into
// generated, so it is copied into the returned string before that local goes away.
std::string read_answer(std::string_view answer) {
    Generated generated;
    try {
        generated = json::from_text<Generated>(answer);
    } catch (const Error&) {
        rethrow_with("Модель вернула некорректный документ");
    }
    const std::string_view content = unicode::trim(generated.content);
    if (content.empty()) throw Error("Модель вернула пустой документ");
    return std::string(content);
}

std::string generate(const model::Project& project, const ModelOutput& model_output,
                     const std::vector<std::string>& card_ids, Format format, std::string_view title,
                     std::string_view instruction, std::string_view language, const std::string& model,
                     const std::string& effort) {
    // The cheap check comes first, so an overlong description is reported even when the selection
    // is bad too. The input's size is also settled before the model is asked, and an error thrown
    // by the model passes through unchanged.
    check_description(title, instruction);
    std::string input = input_text(document_input(project, card_ids, format, title, instruction, language));
    return read_answer(model_output(document_request(std::move(input), model, effort)));
}

std::string generate(const store::Store& store, const ModelOutput& model_output, std::string_view id,
                     const std::vector<std::string>& card_ids, Format format, std::string_view title,
                     std::string_view instruction, std::string_view language) {
    check_description(title, instruction);
    // Keeps its own Project value, which the input is then built from. The preferences are read
    // only once that input has been accepted, so a bad selection or an oversized text fails before
    // they are needed.
    const model::Project project = store.get(id).project;
    std::string input = input_text(document_input(project, card_ids, format, title, instruction, language));
    const store::Preferences preferences = store.preferences();
    return read_answer(model_output(document_request(std::move(input), preferences.model,
                                                     effort_word(preferences.effort))));
}

}  // namespace pellumbrax::app::selection_document
