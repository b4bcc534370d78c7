// Operations on a project's cards: lookup, replacement, dependency order, dependency hashes,
// the empty-map test, renaming, headings and safe source paths.
#include <deque>
#include <set>

#include "core/model/records.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::model {

namespace {

// Root bodies that a new map starts with (and two older wordings); only these count as placeholders.
constexpr std::string_view placeholder_bodies[] = {
    "Start research to build the project map.",
    "Начните исследование, чтобы построить карту проекта.",
    "Запустите ресерч, чтобы построить карту проекта.",
    "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.",
};

}  // namespace

const Card* Project::card(std::string_view id) const {
    for (const auto& c : cards)
        if (c.id == id) return &c;
    return nullptr;
}

Card* Project::card(std::string_view id) {
    for (auto& c : cards)
        if (c.id == id) return &c;
    return nullptr;
}

void Project::replace_card(Card card) {
    if (Card* old = this->card(card.id)) *old = std::move(card);
    else cards.push_back(std::move(card));
}

// Kahn's algorithm over dependsOn; ties are broken by byte-wise id order, then by list order.
std::vector<std::string> Project::dependency_order() const {
    std::map<std::string, int64_t> in_degree;
    std::map<std::string, std::vector<std::string>> dependents;
    for (const auto& c : cards) {
        const std::set<std::string> deps(c.dependsOn.begin(), c.dependsOn.end());
        in_degree[c.id] = static_cast<int64_t>(deps.size());
        for (const auto& d : deps) dependents[d].push_back(c.id);
    }
    std::deque<std::string> queue;
    for (const auto& [id, degree] : in_degree)
        if (degree == 0) queue.push_back(id);
    std::vector<std::string> order;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (const auto it = dependents.find(id); it != dependents.end()) {
            for (const auto& dependent : it->second) {
                const auto entry = in_degree.find(dependent);
                if (entry == in_degree.end()) throw Bug("dependent card without an in-degree entry");
                // Two cards sharing an id can drive the count below zero; such a card never frees.
                if (--entry->second == 0) queue.push_back(dependent);
            }
        }
        order.push_back(std::move(id));
    }
    if (order.size() < cards.size()) throw Error("Зависимости содержат цикл");
    return order;
}

void Project::seed_dependency_hashes() {
    std::map<std::string, std::string> hashes;
    for (const auto& c : cards) hashes.insert_or_assign(c.id, c.content_hash());
    for (auto& c : cards)
        for (const auto& dep : c.dependsOn) {
            const auto it = hashes.find(dep);
            if (it != hashes.end() && !c.dependencyHashes.contains(dep)) c.dependencyHashes.emplace(dep, it->second);
        }
}

bool Project::is_empty_map() const {
    const Card* root = card(rootCardId);
    if (!root) return false;
    bool placeholder = false;
    for (const auto body : placeholder_bodies)
        if (root->body == body) placeholder = true;
    if (!placeholder) return false;
    for (const auto& c : cards)
        if (c.id != rootCardId && !c.origin) return false;
    return true;
}

void Project::rename(std::string new_title) {
    if (is_empty_map())
        for (auto& c : cards)
            if (c.id == rootCardId && c.title == title && !c.edited) {
                c.title = new_title;
                break;
            }
    title = std::move(new_title);
}

std::string_view Card::heading() const {
    if (!layerTitle) return title;
    // Explanation cards carry a generic layer title; their own title says more.
    if (origin && (*layerTitle == "Explanation" || *layerTitle == "Пояснение")) return title;
    const std::string_view trimmed = unicode::trim(*layerTitle);
    return trimmed.empty() ? std::string_view(title) : trimmed;
}

bool safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    for (const char c : path)
        if (c == '\0' || c == ':' || c == '\\') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace pellumbrax::model
