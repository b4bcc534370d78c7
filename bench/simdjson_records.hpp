// The benchmarks' strict simdjson mapper of a project document into the model's records: every
// key known and read once, the required ones present, each value of its declared type, null for an
// optional member read as absent (text after the document is not looked for). A peer to measure
// the document reader against, nothing more.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/model/records.hpp"

namespace bench_simdjson {

using namespace pellumbrax;
namespace od = simdjson::ondemand;

// Which of a record's keys were read; a repeated or unknown key fails, as does a missing required one.
class Keys {
public:
    Keys(std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) names_[count_++] = name;
    }
    // The key's position in the declared list.
    size_t take(std::string_view key) {
        for (size_t i = 0; i < count_; ++i)
            if (names_[i] == key) {
                if (seen_ & (uint64_t(1) << i)) throw std::runtime_error("duplicate field");
                seen_ |= uint64_t(1) << i;
                return i;
            }
        throw std::runtime_error("unknown field");
    }
    void require(uint64_t mask) const {
        if ((seen_ & mask) != mask) throw std::runtime_error("missing field");
    }

private:
    std::array<std::string_view, 16> names_{};
    size_t count_ = 0;
    uint64_t seen_ = 0;
};

inline std::string text(od::value v) { return std::string(std::string_view(v.get_string())); }

template <class T, class Read>
std::optional<T> optional(od::value v, Read read) {
    if (v.is_null()) return std::nullopt;
    return read(v);
}

inline std::vector<std::string> texts(od::value v) {
    std::vector<std::string> out;
    for (od::value item : v.get_array()) out.push_back(text(item));
    return out;
}

inline model::Position position(od::value v) {
    model::Position p;
    Keys keys{"x", "y", "suggested"};
    for (od::field f : v.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: p.x = static_cast<int32_t>(int64_t(f.value().get_int64())); break;
            case 1: p.y = static_cast<int32_t>(int64_t(f.value().get_int64())); break;
            case 2: p.suggested = bool(f.value().get_bool()); break;
        }
    keys.require(0b11);
    return p;
}

inline model::Relation relation(od::value v) {
    model::Relation r;
    Keys keys{"target", "kind", "direction", "label"};
    for (od::field f : v.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: r.target = text(f.value()); break;
            case 1: {
                const std::string_view k = f.value().get_string();
                if (k == "flow") r.kind = model::RelationKind::flow;
                else if (k == "dependency") r.kind = model::RelationKind::dependency;
                else if (k == "association") r.kind = model::RelationKind::association;
                else throw std::runtime_error("unknown variant");
                break;
            }
            case 2: {
                const std::string_view d = f.value().get_string();
                if (d == "forward") r.direction = model::Direction::forward;
                else if (d == "reverse") r.direction = model::Direction::reverse;
                else if (d == "both") r.direction = model::Direction::both;
                else if (d == "none") r.direction = model::Direction::none;
                else throw std::runtime_error("unknown variant");
                break;
            }
            case 3: r.label = optional<std::string>(f.value(), text); break;
        }
    keys.require(0b1);
    return r;
}

inline uint64_t whole(od::value v) { return uint64_t(v.get_uint64()); }

inline model::Source source(od::value v) {
    model::Source s;
    Keys keys{"path", "folderId", "sha256", "startLine", "endLine", "fragmentSha256", "fragmentAnchor", "excerpt"};
    for (od::field f : v.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: s.path = text(f.value()); break;
            case 1: s.folderId = optional<std::string>(f.value(), text); break;
            case 2: s.sha256 = optional<std::string>(f.value(), text); break;
            case 3: s.startLine = optional<uint64_t>(f.value(), whole); break;
            case 4: s.endLine = optional<uint64_t>(f.value(), whole); break;
            case 5: s.fragmentSha256 = optional<std::string>(f.value(), text); break;
            case 6: s.fragmentAnchor = optional<std::string>(f.value(), text); break;
            case 7: s.excerpt = optional<std::string>(f.value(), text); break;
        }
    keys.require(0b1);
    return s;
}

inline model::Question question(od::value v) {
    model::Question q;
    Keys keys{"parentId", "selection", "selectionOccurrence", "question"};
    for (od::field f : v.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: q.parentId = text(f.value()); break;
            case 1: q.selection = text(f.value()); break;
            case 2: q.selectionOccurrence = optional<uint64_t>(f.value(), whole); break;
            case 3: q.question = text(f.value()); break;
        }
    keys.require(0b1011);
    return q;
}

inline model::Card card(od::value v) {
    model::Card c;
    Keys keys{"id",       "title",   "body",      "position",         "relations", "layerTitle", "layerIcon", "children",
              "sequence", "sources", "dependsOn", "dependencyHashes", "origin",    "edited",     "editorialNote"};
    for (od::field f : v.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: c.id = text(f.value()); break;
            case 1: c.title = text(f.value()); break;
            case 2: c.body = text(f.value()); break;
            case 3: c.position = optional<model::Position>(f.value(), position); break;
            case 4:
                for (od::value r : f.value().get_array()) c.relations.push_back(relation(r));
                break;
            case 5: c.layerTitle = optional<std::string>(f.value(), text); break;
            case 6: c.layerIcon = optional<std::string>(f.value(), text); break;
            case 7: c.children = optional<std::vector<std::string>>(f.value(), texts); break;
            case 8: c.sequence = texts(f.value()); break;
            case 9:
                for (od::value s : f.value().get_array()) c.sources.push_back(source(s));
                break;
            case 10: c.dependsOn = texts(f.value()); break;
            case 11:
                for (od::field h : f.value().get_object())
                    c.dependencyHashes.insert_or_assign(std::string(std::string_view(h.unescaped_key())),
                                                        text(h.value()));
                break;
            case 12: c.origin = optional<model::Question>(f.value(), question); break;
            case 13: c.edited = bool(f.value().get_bool()); break;
            case 14: c.editorialNote = optional<std::string>(f.value(), text); break;
        }
    keys.require(0b111);
    return c;
}

// The whole document; `padded` holds its text with simdjson's padding.
inline model::Project project(od::parser& parser, const simdjson::padded_string& padded) {
    model::Project p;
    od::document doc = parser.iterate(padded);
    Keys keys{"schemaVersion", "projectId", "title", "rootCardId", "topic", "cards"};
    for (od::field f : doc.get_object()) switch (keys.take(f.unescaped_key())) {
            case 0: p.schemaVersion = static_cast<uint32_t>(whole(f.value())); break;
            case 1: p.projectId = text(f.value()); break;
            case 2: p.title = text(f.value()); break;
            case 3: p.rootCardId = text(f.value()); break;
            case 4: p.topic = optional<std::string>(f.value(), text); break;
            case 5:
                for (od::value c : f.value().get_array()) p.cards.push_back(card(c));
                break;
        }
    keys.require(0b101111);
    return p;
}

}  // namespace bench_simdjson
