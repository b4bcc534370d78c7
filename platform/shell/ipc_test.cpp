#include "platform/shell/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/error/error.hpp"
#include "testing/deep_json.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::shell {
namespace {

using nlohmann::json;

TEST(PageRequests, ReadsInvocationsAndShellOperations) {
    const PageRequest r = parse_page_request(R"({"kind":"invoke","id":7,"name":"get_project","args":{"id":"p1"}})");
    EXPECT_EQ(r.kind, PageRequest::Kind::invoke);
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.name, "get_project");
    EXPECT_EQ(r.args, json({{"id", "p1"}}));
    EXPECT_EQ(r.args_text, R"({"id":"p1"})");
    EXPECT_FALSE(r.bytes);
    // The arguments' own text keeps the page's key order, which the generic value sorts.
    EXPECT_EQ(parse_page_request(R"({"kind":"invoke","id":3,"name":"x","args":{"z":1, "a":{"y":2,"b":3}}})").args_text,
              R"({"z":1, "a":{"y":2,"b":3}})");
    const PageRequest s = parse_page_request(R"({"kind":"shell","id":1,"name":"dialog.open","args":{}})");
    EXPECT_EQ(s.kind, PageRequest::Kind::shell);
    // The name is kept exactly as sent: the command table decides what it means.
    EXPECT_EQ(parse_page_request(R"({"kind":"invoke","id":2,"name":"Ask ","args":{}})").name, "Ask ");
}

TEST(PageRequests, RefusesMalformedRequests) {
    for (const char* bad : {"", "[]", "{", R"({"kind":"invoke","id":1,"name":"x"})",
                            R"({"kind":"invoke","id":1,"name":"x","args":[]})",
                            R"({"kind":"other","id":1,"name":"x","args":{}})",
                            R"({"kind":"invoke","id":0,"name":"x","args":{}})",
                            R"({"kind":"invoke","id":-1,"name":"x","args":{}})",
                            R"({"kind":"invoke","id":1.5,"name":"x","args":{}})",
                            R"({"kind":"invoke","id":"1","name":"x","args":{}})",
                            R"({"kind":"invoke","id":1,"name":5,"args":{}})"})
        EXPECT_THROW(parse_page_request(bad), Error) << bad;
}

TEST(PageRequests, ArgumentsNestedTooDeeplyAreRefusedAndTheNextRequestIsRead) {
    for (std::size_t levels : testing::too_deep_levels) {
        const std::string deep =
            testing::with_nested(R"({"kind":"invoke","id":3,"name":"x","args":{"a":)", levels, "}}");
        EXPECT_THAT(testing::failure([&] { parse_page_request(deep); }),
                    ::testing::StartsWith("IPC request is not JSON: recursion limit exceeded at line 1 column "))
            << levels;
        EXPECT_THROW(parse_bytes_request(deep, "bytes"), Error) << levels;
    }
    EXPECT_EQ(
        parse_page_request(testing::with_nested(R"({"kind":"invoke","id":4,"name":"x","args":{"a":)", 125, "}}")).id,
        4u);  // 127 levels are read
}

TEST(PageRequests, BytesPayloads) {
    const PageRequest r = parse_bytes_request(R"({"kind":"invoke","id":3,"name":"upload_chat_background"})",
                                              std::string("\0\x89PNG", 5));
    EXPECT_EQ(r.name, "upload_chat_background");
    ASSERT_TRUE(r.bytes);
    EXPECT_EQ(*r.bytes, std::string("\0\x89PNG", 5));
    EXPECT_TRUE(r.args.empty());
    const PageRequest w =
        parse_bytes_request(R"({"kind":"shell","id":4,"name":"fs.write_file","args":{"path":"/tmp/a.pdf"}})", "x");
    EXPECT_EQ(w.args["path"], "/tmp/a.pdf");
    EXPECT_THROW(parse_bytes_request(R"({"kind":"shell","id":4,"name":"x","args":3})", ""), Error);
}

TEST(PageRequests, ChannelArguments) {
    EXPECT_EQ(channel_id_of(json::parse(R"({"__pellumbraxChannel":12})")), 12u);
    EXPECT_FALSE(channel_id_of(json::parse(R"({"__pellumbraxChannel":-1})")));
    EXPECT_FALSE(channel_id_of(json::parse(R"({"__pellumbraxChannel":"12"})")));
    EXPECT_FALSE(channel_id_of(json::parse(R"({"__pellumbraxChannel":1,"x":2})")));
    EXPECT_FALSE(channel_id_of(json(12)));
}

// An outbox whose wake runs nothing: the test drains by hand, as the main loop would.
struct Page {
    std::vector<std::string> scripts;
    int wakes = 0;
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>([this] { ++wakes; },
                                                             [this](const std::string& js) { scripts.push_back(js); });
};

TEST(Outbox, RepliesAndChannelMessagesArriveInOrderOnce) {
    Page page;
    const auto gen = page.outbox->generation();
    Invocation call{"ask", json::object(), std::nullopt, "main", Reply(page.outbox, gen, 9), page.outbox, gen, {}};
    const Channel progress = call.channel(4);
    progress.send(json{{"percent", 10}});
    progress.send_raw(R"({"percent":50})");
    call.resolve(json{{"cardId", "c1"}});
    call.reject("late");            // the slot is answered once
    call.resolve(json("late too"));
    EXPECT_TRUE(call.reply.answered());
    EXPECT_EQ(page.wakes, 1);  // one wake for a burst
    page.outbox->drain();
    ASSERT_EQ(page.scripts.size(), 3u);
    EXPECT_EQ(page.scripts[0], "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__channel(4,{\"percent\":10});");
    EXPECT_EQ(page.scripts[1], "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__channel(4,{\"percent\":50});");
    EXPECT_EQ(page.scripts[2], "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(9,true,{\"cardId\":\"c1\"},false);");
}

TEST(Outbox, RejectionsAreJsonStringsAndBytesAreBase64) {
    Page page;
    const auto gen = page.outbox->generation();
    Reply(page.outbox, gen, 1).reject("Command Ask not found");
    Reply(page.outbox, gen, 2).reject("quote \" and </script> and \xff");
    Reply(page.outbox, gen, 3).resolve_bytes(std::string("\x89PNG\0", 5));
    Reply(page.outbox, gen, 4).resolve(json(std::string("bad \xff utf-8")));  // does not serialise
    Reply(page.outbox, gen, 5).resolve(nullptr);
    page.outbox->drain();
    ASSERT_EQ(page.scripts.size(), 5u);
    EXPECT_EQ(page.scripts[0], R"(window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(1,false,"Command Ask not found",false);)");
    EXPECT_EQ(page.scripts[1],
              "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(2,false,\"quote \\\" and </script> and \xef\xbf\xbd\",false);");
    EXPECT_EQ(page.scripts[2], R"(window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(3,true,"iVBORwA=",true);)");
    EXPECT_NE(page.scripts[3].find("__reply(4,false,\"[json.exception.type_error.316]"), std::string::npos)
        << page.scripts[3];
    EXPECT_EQ(page.scripts[4], "window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(5,true,null,false);");
}

TEST(Outbox, AReloadedPageDropsMessagesOfTheOldOne) {
    Page page;
    const auto old_gen = page.outbox->generation();
    Reply before(page.outbox, old_gen, 1);
    Channel old_channel(page.outbox, old_gen, 2);
    old_channel.send(json(1));           // queued, then the page reloads
    page.outbox->next_generation();
    before.resolve(json("stale"));       // answered after the reload
    old_channel.send(json(2));
    Reply(page.outbox, page.outbox->generation(), 1).resolve(json("fresh"));
    page.outbox->drain();
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0], R"(window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__reply(1,true,"fresh",false);)");
    page.outbox->close();
    Reply(page.outbox, page.outbox->generation(), 2).resolve(json(1));
    page.outbox->drain();
    EXPECT_EQ(page.scripts.size(), 1u);
}

TEST(Outbox, SendsFromManyThreadsKeepEachThreadsOrder) {
    Page page;
    const auto gen = page.outbox->generation();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Channel ch(page.outbox, gen, static_cast<std::uint64_t>(t));
            for (int i = 0; i < 200; ++i) ch.send(json(i));
        });
    for (auto& th : threads) th.join();
    page.outbox->drain();
    ASSERT_EQ(page.scripts.size(), 800u);
    std::vector<int> next(4, 0);
    for (const auto& s : page.scripts) {
        const size_t open = s.find("__channel(") + 10;
        const int t = std::stoi(s.substr(open));
        const int i = std::stoi(s.substr(s.find(',', open) + 1));
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    }
}

TEST(Ipc, ShellTexts) {
    EXPECT_EQ(event_script("pellumbrax-import", R"({"ok":true})"),
              R"(window.__PELLUMBRAX__&&window.__PELLUMBRAX__.__event("pellumbrax-import",{"ok":true});)");
}

}  // namespace
}  // namespace pellumbrax::shell
