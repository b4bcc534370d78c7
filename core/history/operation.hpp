// The records of the change history: who changed what (Author, ChangeKind), one card's before and
// after (CardChange), one history entry (Operation), and the light forms used to list entries.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::history {

enum class ChangeKind { manual, assistant, import, sync };

struct Author {
    std::string id;
    std::string name;

    bool operator==(const Author&) const = default;
};

// None on one side means the card did not exist there (added or removed).
struct CardChange {
    std::optional<model::Card> before;
    std::optional<model::Card> after;

    bool operator==(const CardChange&) const = default;
};

struct Operation {
    std::string id;
    ChangeKind kind = ChangeKind::manual;
    int64_t at = 0;  // milliseconds since the UNIX epoch
    std::optional<Author> author;
    std::map<std::string, CardChange> cards;  // by card id, byte-wise

    bool operator==(const Operation&) const = default;
};

// The card ids of an operation's "cards" object; the changes themselves are skipped unread.
struct CardIds {
    std::vector<std::string> ids;  // ascending byte-wise, each once
};

// An operation read for listing, without its cards.
struct OperationOutline {
    std::string id;
    ChangeKind kind = ChangeKind::manual;
    int64_t at = 0;
    std::optional<Author> author;
    CardIds cards;
};

// One line of a history list.
struct HistoryItem {
    std::string id;
    ChangeKind kind = ChangeKind::manual;
    int64_t at = 0;
    std::optional<Author> author;  // written as null when absent
    std::vector<std::string> cardIds;

    bool operator==(const HistoryItem&) const = default;
};

// Milliseconds since the UNIX epoch, sub-millisecond part dropped; 0 for a time before 1970.
int64_t epoch_millis(std::chrono::system_clock::time_point time);
// epoch_millis of the system clock now.
int64_t now_millis();

// Merges a later write of the same operation into the stored entry: the time becomes the later
// one, each card keeps its first `before` and takes the latest `after`.
void merge_into(Operation& stored, Operation later);

// Drops the changes that no longer change anything (both sides none, or equal).
void drop_unchanged(Operation& operation);

constexpr auto json_describe(json::Tag<ChangeKind>) {
    return json::enumeration<ChangeKind>("enum ChangeKind", {{"manual", ChangeKind::manual},
                                                             {"assistant", ChangeKind::assistant},
                                                             {"import", ChangeKind::import},
                                                             {"sync", ChangeKind::sync}});
}

constexpr auto json_describe(json::Tag<Author>) {
    return json::record<Author>("struct Author", json::field("id", &Author::id), json::field("name", &Author::name));
}

constexpr auto json_describe(json::Tag<CardChange>) {
    return json::record<CardChange>("struct CardChange",
                                    json::field("before", &CardChange::before, json::write_null),
                                    json::field("after", &CardChange::after, json::write_null));
}

constexpr auto json_describe(json::Tag<Operation>) {
    return json::record<Operation>("struct Operation",
                                   json::field("id", &Operation::id),
                                   json::field("kind", &Operation::kind),
                                   json::field("at", &Operation::at),
                                   json::field("author", &Operation::author),
                                   json::field("cards", &Operation::cards));
}

constexpr auto json_describe(json::Tag<OperationOutline>) {
    return json::record<OperationOutline>("struct OperationOutline",
                                          json::field("id", &OperationOutline::id),
                                          json::field("kind", &OperationOutline::kind),
                                          json::field("at", &OperationOutline::at),
                                          json::field("author", &OperationOutline::author),
                                          json::field("cards", &OperationOutline::cards));
}

constexpr auto json_describe(json::Tag<HistoryItem>) {
    return json::record<HistoryItem>("struct HistoryItem",
                                     json::field("id", &HistoryItem::id),
                                     json::field("kind", &HistoryItem::kind),
                                     json::field("at", &HistoryItem::at),
                                     json::field("author", &HistoryItem::author, json::write_null),
                                     json::field("cardIds", &HistoryItem::cardIds));
}

}  // namespace pellumbrax::history

namespace pellumbrax::json {

// Only the keys of the object are kept; every value is checked as JSON and skipped.
template <>
struct Codec<history::CardIds> {
    static constexpr std::string_view expecting = "a map";
    template <class S>
    static void read(S& s, history::CardIds& out) {
        s.read_object(expecting, [&](std::string_view key, auto& sub) {
            out.ids.emplace_back(key);
            sub.skip();
        });
        std::sort(out.ids.begin(), out.ids.end());
        out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
    }
    template <class W>
    static void write(W& w, const history::CardIds& v) {
        w.object_begin();
        for (const auto& id : v.ids) {
            w.member(id);
            w.null();
        }
        w.object_end();
    }
};

}  // namespace pellumbrax::json
