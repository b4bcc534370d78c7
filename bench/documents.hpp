// The project documents the benchmarks read, store and list: the 12 MiB document of 1,000 cards
// and maps of any number of cards with bodies of a given size.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "platform/json/json.hpp"

namespace bench_documents {
using namespace pellumbrax;

inline std::string card_id(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%04d", i);  // fixed width (up to 10,000 cards), so ids sort as their numbers
    return buf;
}

// `count` cards with Markdown bodies of at least `body_bytes` (English and Russian paragraphs, lists, code,
// card links), a position, a relation, children, a dependency with its hash and a cited source.
inline model::Project project(int count, size_t body_bytes, std::string id = "bench") {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = std::move(id);
    p.title = "Benchmark map " + p.projectId;
    p.rootCardId = card_id(0);
    p.topic = "How a document is read";
    const char* sentences[] = {
        "The store keeps every project as compact JSON text, so that equal cards give equal fingerprints.",
        "Хранилище держит каждую карточку в компактном виде, чтобы отпечатки совпадали.",
        "See [the writer](card:%s) for how keys are ordered and which fields are left out.",
        "A \"question card\" is answered in place; its origin names the card and the passage.",
        "Зависимости обновляются в порядке зависимостей, начиная со свободных карточек.",
    };
    const char* blocks[] = {
        "- `records.cpp` declares the fields once;\n- the reader checks every key;\n- the writer follows the order.\n\n",
        "```cpp\nconst auto text = json::to_text(card);\nif (fingerprint(card) != stored) refresh(card);\n```\n\n",
    };
    const std::string excerpt = "int main() {\n    return 0;\n}\n";
    for (int i = 0; i < count; ++i) {
        model::Card c;
        c.id = card_id(i);
        c.title = "Card number " + std::to_string(i);
        for (int n = 0; c.body.size() < body_bytes; ++n) {
            for (int k = 0; k < 4; ++k) {
                char sentence[256];
                std::snprintf(sentence, sizeof sentence, sentences[(n + k) % 5], card_id((i * 7 + n) % count).c_str());
                c.body += sentence;
                c.body += k < 3 ? " " : "\n\n";
            }
            if (n % 3 == 2) c.body += blocks[n % 2];
        }
        c.position = model::Position{i * 10, -i * 5, i % 3 == 0};
        if (i + 1 < count) c.relations = {{card_id(i + 1), model::RelationKind::flow, model::Direction::forward, {}}};
        const int child = (i * 2 + 1) % count;
        c.children = std::vector<std::string>{card_id(child == i ? 0 : child)};
        if (i > 0) {
            c.dependsOn = {card_id(i - 1)};
            c.dependencyHashes = {{card_id(i - 1), std::string(64, 'a')}};
        }
        model::Source s;
        s.path = "src/file" + std::to_string(i) + ".cpp";
        s.sha256 = std::string(64, 'b');
        s.startLine = 10;
        s.endLine = 12;
        s.fragmentSha256 = model::digest(excerpt);
        s.excerpt = excerpt;
        c.sources = {s};
        c.edited = i % 5 == 0;
        p.cards.push_back(std::move(c));
    }
    return p;
}

// 1,000 cards of about 12 KiB: just under 12 MiB of compact text.
inline const std::string& twelve_mebibytes() {
    static const std::string t = json::to_text(project(1000, 12 * 1024 - 900));
    return t;
}

}  // namespace bench_documents
