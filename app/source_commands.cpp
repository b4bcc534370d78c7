// Opening cited sources (a file in the user's editor, a web address in the browser) and the
// document written from selected cards.
#include "app/arguments.hpp"
#include "app/call.hpp"
#include "app/command_bodies.hpp"
#include "app/language.hpp"
#include "app/selection_document/selection_document.hpp"
#include "app/source_editor/source_editor.hpp"

namespace pellumbrax::app::commands_impl {

Outcome open_source(Call& c) {
    const auto id = c.arg<std::string>("id");
    const auto card_id = c.arg<std::string>("cardId");
    const auto index = c.arg<uint64_t>("index");
    const auto line = c.optional<uint64_t>("line");
    return record_result(source_editor::open_source(c.state().store, id, card_id, index, line));
}

Outcome open_web_source(Call& c) {
    const auto url = c.arg<std::string>("url");
    Host& host = c.host();
    source_editor::open_web_source(url, [&host](const std::string& address) { host.open_url(address); });
    return null_result();
}

Outcome generate_selection_document(Call& c) {
    const auto id = c.arg<std::string>("id");
    const auto card_ids = c.arg<std::vector<std::string>>("cardIds");
    const auto format = c.arg<selection_document::Format>("format");
    const auto title = c.arg<std::string>("title");
    const auto instruction = c.arg<std::string>("instruction");
    const auto language = c.arg<Language>("language");
    AppState& state = c.state();
    // The preferences are read once, by the document's own steps; model access gets the same.
    const selection_document::ModelOutput model_output = [&state](const ai::StructuredRequest& request) {
        return state.model_output(state.store.preferences(), request);
    };
    return value_result(selection_document::generate(state.store, model_output, id, card_ids, format, title,
                                                     instruction, english_name(language)));
}

}  // namespace pellumbrax::app::commands_impl
