// libFuzzer target: any byte stream given to the reader of streamed model replies ends in events
// or the reader's errors, never a crash. Built by CMake with -DPB_FUZZ=ON and clang (see the
// README's build notes).
#include "core/ai/providers/streaming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ai = pellumbrax::ai;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the stream is cut in two, as the network may cut it.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    ai::ResponseEvents events;
    try {
        for (std::string_view chunk : {bytes.substr(0, cut), bytes.substr(cut)})
            for (const auto& event : events.read(chunk)) (void)ai::usage_event(event);
    } catch (const pellumbrax::Error&) {}
    return 0;
}
