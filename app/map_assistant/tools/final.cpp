// The final tools: an answer in the side chat, a clarifying question with options, or a finished
// edit whose staged map validates. Each records the turn's Completion; none acts by itself.
#include "app/map_assistant/tools/arguments.hpp"
#include "app/map_assistant/tools/bodies.hpp"
#include "core/diagram/layer_icons.hpp"

namespace pellumbrax::tools {

namespace {

constexpr size_t max_answer_chars = 16000;
constexpr size_t max_question_chars = 1200;
constexpr size_t max_options = 5;
constexpr size_t max_option_chars = 180;
constexpr size_t max_summary_chars = 4000;

// The identity and chat icon a final call carries beside its record.
Completion extras(const Args& args) {
    Completion done;
    if (auto identity = args.find("projectIdentity"); identity != args.end()) done.projectIdentity = *identity;
    if (auto icon = args.find("chatIcon"); icon != args.end() && icon->is_string() &&
                                           diagram::is_layer_icon(icon->get_ref<const std::string&>()))
        done.chatIcon = icon->get<std::string>();
    return done;
}

nlohmann::json record(Draft& draft, Completion done) {
    draft.outcome = std::move(done);
    return {{"ok", true}};
}

}  // namespace

nlohmann::json answer_in_chat(Draft& draft, const MapTools&, const Args& args) {
    Completion done = extras(args);
    const Text text = read_arguments<Text>(args);
    done.kind = Completion::Kind::answer;
    done.text = checked_text(text.text, max_answer_chars);
    return record(draft, std::move(done));
}

nlohmann::json ask_user(Draft& draft, const MapTools&, const Args& args) {
    Completion done = extras(args);
    const Clarification clarification = read_arguments<Clarification>(args);
    done.kind = Completion::Kind::clarify;
    done.text = checked_text(clarification.question, max_question_chars);
    if (clarification.options.size() > max_options) throw Error("Offer at most five options");
    for (const std::string& option : clarification.options) done.options.push_back(checked_text(option, max_option_chars));
    for (size_t i = 0; i < done.options.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (done.options[i] == done.options[j]) throw Error("Options must be distinct");
    return record(draft, std::move(done));
}

nlohmann::json finish_edit(Draft& draft, const MapTools&, const Args& args) {
    Completion done = extras(args);
    const Text text = read_arguments<Text>(args);
    draft.project.validate();
    done.kind = Completion::Kind::finish;
    done.text = checked_text(text.text, max_summary_chars);
    return record(draft, std::move(done));
}

}  // namespace pellumbrax::tools
