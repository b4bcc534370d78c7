// Single-card generation: one card written by the preferred model under a strict schema, with a
// live preview when asked for. Nothing is stored; the caller saves the card it gets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/generation/answer_preview.hpp"
#include "app/generation/context.hpp"
#include "core/ai/providers/bodies.hpp"
#include "core/ai/providers/streaming.hpp"
#include "core/store/store.hpp"

namespace pellumbrax::app::generation {

// One structured answer of the preferences' model; the pieces go to `on_delta` when it is set
// (AppState::model_output_streaming), else the answer is asked for whole (AppState::model_output).
using ModelOutput = std::function<std::string(const store::Preferences&, const ai::StructuredRequest&,
                                              const ai::DeltaCallback& on_delta)>;

// What writing cards needs of the application.
struct Writer {
    const store::Store& store;
    ModelOutput model;
};

inline constexpr std::chrono::seconds model_timeout{160};
inline constexpr std::uint32_t max_output_tokens = 8000;

// The schema of a new card, sent as this fixed text.
std::string_view card_schema();
// The schema of a refreshed card: the card schema with a required "layerIcon", compact.
const std::string& refresh_card_schema();

// Writes `card` for the request. With a preview the answer streams into it (field "body");
// refresh mode asks for the refresh schema, shows the card as the existing one and needs an icon.
model::Card generate(const Writer& writer, const model::Project& project, const ContextData& context,
                     const model::Question& request, model::Card card, AnswerPreview* preview, bool refresh,
                     bool english);

}  // namespace pellumbrax::app::generation
