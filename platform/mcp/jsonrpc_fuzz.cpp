// libFuzzer target: any byte stream given to the MCP line framing and message decoder ends in
// messages or the decoder's errors, never a crash; what decodes encodes to a line that decodes to
// the same message. Built by CMake with -DPB_FUZZ=ON and clang (see the README's build notes).
#include <cstdlib>

#include "platform/mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace mcp = pellumbrax::mcp;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the stream is cut in two, as reads may cut it.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    mcp::LineSplitter splitter(64 * 1024);
    std::vector<std::string> lines;
    try {
        for (std::string_view chunk : {bytes.substr(0, cut), bytes.substr(cut)})
            for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
    } catch (const pellumbrax::Error&) {
        // Over the line limit: the lines before it still count.
    }
    for (const std::string& line : lines) {
        try {
            const nlohmann::json message = mcp::decode_line(line);
            const mcp::Kind kind = mcp::classify(message);
            if (kind == mcp::Kind::error) (void)mcp::error_of(message);
            std::string again = mcp::encode_line(message);
            again.pop_back();
            if (mcp::decode_line(again) != message) std::abort();
        } catch (const mcp::UnreadableMessage&) {}
    }
    return 0;
}
