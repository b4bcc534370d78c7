// The map tools of a small map served over the in-memory pipe, the pipe's other end bridged to
// standard input and output, for the test in which the SDK's client lists and calls them.
// Arguments: "read" (a request without edits) or "edit", then optionally a folder path to select.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "app/map_assistant/tools/map_tools.hpp"
#include "platform/mcp/pipe.hpp"
#include "testing/cards.hpp"

namespace mcp = pellumbrax::mcp;
namespace tools = pellumbrax::tools;
namespace testing = pellumbrax::testing;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "edit";
    std::vector<pellumbrax::store::ProjectFolder> selected;
    if (argc > 2) selected.push_back({"primary", "folder", argv[2]});
    auto project = testing::map_of({testing::card("root", "Root", "See [A](card:a) and [B](card:b)."),
                                    testing::card("a", "Alpha", "First card."), testing::card("b", "Beta", "Second card.")});
    tools::MapTools map = tools::MapTools::with_folders(project, tools::Language::en, selected);
    map.read_only = mode == "read";

    auto [server_end, bridge] = mcp::make_pipe();
    mcp::ServerSession session(std::make_unique<mcp::PipeTransport>(std::move(server_end)),
                               std::make_shared<tools::MapToolsServer>(map));
    // Standard input into the pipe; when it ends, the pipe's writer closes and the session ends.
    // When the session ends first (a message over the line limit), `wake` ends the wait for input.
    int wake[2];
    if (::pipe(wake) != 0) return 1;
    std::thread in([&bridge, &wake] {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            try {
                bridge.write(std::string_view(buffer, static_cast<size_t>(n)), {});
            } catch (const std::exception&) {
                break;
            }
        }
        bridge.close();
    });
    // The pipe's answers to standard output.
    char buffer[4096];
    for (;;) {
        size_t n = 0;
        try {
            n = bridge.read(buffer, sizeof buffer, {});
        } catch (const std::exception&) {
            break;
        }
        if (n == 0) break;
        std::string_view rest(buffer, n);
        while (!rest.empty()) {
            ssize_t w = ::write(1, rest.data(), rest.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            rest.remove_prefix(static_cast<size_t>(w));
        }
    }
    (void)!::write(wake[1], "x", 1);
    in.join();
    return 0;
}
