// The document schema checked on the records themselves, and the size of the compact text counted
// without writing it: quick answers for the common case, a valid project.
#include "core/model/document_rules.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::model {

// Whenever the records break a rule, the caller asks the compiled schema over the generic value,
// which names the first violation as it always has (document.cpp). So these checks only have to
// agree with project_schema.json on yes or no; document_rules_test.cpp holds the two side by side.
namespace {

// minLength / maxLength as the validator counts them: Unicode scalar values, counted only when the
// byte length alone cannot decide (a string has no more scalar values than bytes).
bool length_within(std::string_view s, size_t min, size_t max) {
    if (min && (s.size() < min || unicode::scalar_count(s) < min)) return false;
    if (s.size() > max && unicode::scalar_count(s) > max) return false;
    return true;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "#/$defs/id": 1-96 characters, ^[A-Za-z0-9][A-Za-z0-9_.-]*$ (ASCII only, so bytes are characters).
bool is_id(std::string_view s) {
    if (s.empty() || s.size() > 96 || !ascii_alnum(s[0])) return false;
    for (char c : s.substr(1))
        if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// "#/$defs/hash": ^[a-f0-9]{64}$.
bool is_hash(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A layer icon: ^[a-z][a-z0-9-]{0,31}$.
bool is_icon(std::string_view s) {
    if (s.empty() || s.size() > 32 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    for (char c : s.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// An array of ids with uniqueItems.
bool unique_ids(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (!is_id(id)) return false;
    if (ids.size() < 2) return true;
    if (ids.size() <= 8) {
        for (size_t i = 0; i < ids.size(); ++i)
            for (size_t j = i + 1; j < ids.size(); ++j)
                if (ids[i] == ids[j]) return false;
        return true;
    }
    std::vector<std::string_view> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

bool in_canvas(int32_t v) { return v >= -200000 && v <= 200000; }

bool source_holds(const Source& s) {
    if (s.folderId && !is_id(*s.folderId)) return false;
    if (!length_within(s.path, 1, 1024)) return false;
    if (s.sha256 && !is_hash(*s.sha256)) return false;
    if (s.startLine && *s.startLine < 1) return false;
    if (s.endLine && *s.endLine < 1) return false;
    if (s.fragmentSha256 && !is_hash(*s.fragmentSha256)) return false;
    if (s.fragmentAnchor && !is_hash(*s.fragmentAnchor)) return false;
    if (s.excerpt && !length_within(*s.excerpt, 0, 16000)) return false;
    return true;
}

bool question_holds(const Question& q) {
    return is_id(q.parentId) && length_within(q.selection, 0, 1200) &&
           (!q.selectionOccurrence || *q.selectionOccurrence <= 12000) && length_within(q.question, 1, 1600);
}

bool card_holds(const Card& c) {
    if (!is_id(c.id) || !length_within(c.title, 1, 160) || !length_within(c.body, 0, 12000)) return false;
    if (c.position && (!in_canvas(c.position->x) || !in_canvas(c.position->y))) return false;
    if (c.relations.size() > 256) return false;
    for (const auto& r : c.relations)
        if (!is_id(r.target) || (r.label && !length_within(*r.label, 1, 100))) return false;
    if (c.layerTitle && !length_within(*c.layerTitle, 1, 160)) return false;
    if (c.layerIcon && !is_icon(*c.layerIcon)) return false;
    if (c.children && !unique_ids(*c.children)) return false;
    if (!unique_ids(c.sequence)) return false;
    if (c.sources.size() > 48) return false;
    for (const auto& s : c.sources)
        if (!source_holds(s)) return false;
    if (c.dependsOn.size() > 48 || !unique_ids(c.dependsOn)) return false;
    if (c.dependencyHashes.size() > 48) return false;
    for (const auto& [id, hash] : c.dependencyHashes)
        if (!is_hash(hash)) return false;
    if (c.origin && !question_holds(*c.origin)) return false;
    if (c.editorialNote && !length_within(*c.editorialNote, 0, 1600)) return false;
    return true;
}

// Counts what the compact writer would write.
struct CountingOutput {
    size_t size = 0;
    void append(const char*, size_t n) { size += n; }
    void push_back(char) { ++size; }
};

}  // namespace

bool schema_holds(const Project& p) {
    if (p.schemaVersion != 1 || !is_id(p.projectId) || !length_within(p.title, 1, 160) || !is_id(p.rootCardId))
        return false;
    if (p.topic && !length_within(*p.topic, 1, 1600)) return false;
    if (p.cards.empty()) return false;
    for (const auto& c : p.cards)
        if (!card_holds(c)) return false;
    return true;
}

size_t compact_size(const Project& project) {
    CountingOutput out;
    json::write_text(out, project);
    return out.size;
}

std::string compact_text(const Project& project) { return compact_text(project, compact_size(project)); }

std::string compact_text(const Project& project, size_t capacity) {
    std::string text;
    text.reserve(capacity);
    json::write_text(text, project);
    return text;
}

}  // namespace pellumbrax::model
