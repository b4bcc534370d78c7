// Single-card generation: the request, the model call and the draft applied to the card.
#include "app/generation/generate.hpp"

#include "core/prompts/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::app::generation {

std::string_view card_schema() {
    return "{\n"
           "  \"type\": \"object\",\n"
           "  \"additionalProperties\": false,\n"
           "  \"properties\": {\n"
           "    \"title\": { \"type\": \"string\" },\n"
           "    \"body\": { \"type\": \"string\" },\n"
           "    \"sourceIndexes\": { \"type\": \"array\", \"items\": { \"type\": \"integer\" } },\n"
           "    \"cardIndexes\": { \"type\": \"array\", \"items\": { \"type\": \"integer\" } }\n"
           "  },\n"
           "  \"required\": [\"title\", \"body\", \"sourceIndexes\", \"cardIndexes\"]\n"
           "}\n";
}

const std::string& refresh_card_schema() {
    static const std::string schema = [] {
        nlohmann::json value = json::parse(card_schema());
        value["properties"]["layerIcon"] = layer_icon_field();
        value["required"].push_back("layerIcon");
        return json::dump(value);
    }();
    return schema;
}

model::Card generate(const Writer& writer, const model::Project& project, const ContextData& context,
                     const model::Question& request, model::Card card, AnswerPreview* preview, bool refresh,
                     bool english) {
    std::optional<std::string> note;
    if (refresh) note = previous_revision_note(writer.store, project, card);
    if (!note) note = card.editorialNote;

    nlohmann::json prompt = context.prompt(project, refresh ? &card : nullptr, request, note);
    prompt["language"] = english ? "English" : "Russian";
    const std::size_t shown_sources = prompt["sources"].size();

    const store::Preferences preferences = writer.store.preferences();
    ai::StructuredRequest model_request;
    model_request.timeout = model_timeout;
    model_request.model = preferences.model;
    model_request.effort = std::string(ai::ReasoningEffort(preferences.effort).text());
    model_request.schema_name = refresh ? "quorvane_refresh_card" : "quorvane_card";
    model_request.schema = refresh ? refresh_card_schema() : std::string(card_schema());
    model_request.instructions =
        prompts::render("single_card", {{"card_reference_writing", prompts::text("card_reference_writing")},
                                        {"refresh_icons", refresh ? prompts::text("refresh_icons") : ""}});
    model_request.prompt = json::dump(prompt);
    model_request.max_output_tokens = max_output_tokens;

    ai::DeltaCallback on_delta;
    if (preview != nullptr) on_delta = [preview](std::string_view piece) { preview->push(piece); };
    const std::string answer = writer.model(preferences, model_request, on_delta);

    const ai::Draft draft = ai::Draft::parse(answer);
    if (refresh && !draft.layerIcon) throw Error("Модель не указала иконку карточки");
    return context.apply_draft(project, std::move(card), draft, shown_sources, english);
}

}  // namespace pellumbrax::app::generation
