// Reading a project document from text and checking a project in memory: size limit, schema,
// record reading and the graph rules that the schema cannot express.
#include "core/model/document.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <string>
#include <string_view>

#include "core/model/body_key.hpp"
#include "core/model/card_links.hpp"
#include "core/model/document_rules.hpp"
#include "core/model/fingerprint.hpp"
#include "core/model/records.hpp"
#include "embedded/project_schema.hpp"
#include "platform/error/error.hpp"
#include "platform/json/record.hpp"

namespace pellumbrax::model {

namespace {

constinit json_schema::LazyValidator MAP_VALIDATOR{&embedded::project_schema};

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

void check_schema(const nlohmann::json& value) {
    if (auto violation = MAP_VALIDATOR.get().validate(value))
        throw Error("Некорректная карта (" + violation->pointer + "): " + violation->description);
}

// Looked up a few times per card: hashing a short id beats walking a tree of them.
using IdSet = std::unordered_set<std::string_view>;

void check_source(const Source& source) {
    const std::string& path = source.path;
    if (!safe_relative_path(path)) throw Error("Недопустимый путь к исходнику: " + path);
    const bool lines = source.startLine && source.endLine && *source.endLine >= *source.startLine;
    const bool no_lines = !source.startLine && !source.endLine && !source.fragmentSha256;
    if (!lines && !no_lines) throw Error("Некорректный диапазон строк в " + path);
    if (source.fragmentSha256 && !source.sha256) throw Error("Фрагмент без хэша файла: " + path);
    if (source.fragmentAnchor && !source.fragmentSha256)
        throw Error("Строка привязки без хэша фрагмента: " + path);
    if (source.excerpt && source.fragmentSha256 && digest(*source.excerpt) != *source.fragmentSha256)
        throw Error("Хэш фрагмента не совпадает: " + path);
}

// What the last check of a recently checked project found of each card, by card id: a body
// unchanged since is not parsed again for its links, sources unchanged since they all passed are
// not checked again (both verdicts follow from the card alone). The body is known by its key, so
// that telling an unchanged body needs one pass over it and no copy of it is kept.
struct BodyLinks {
    BodyKey body;
    std::vector<std::string> links;
    std::optional<std::vector<Source>> passed_sources;
};
struct LinkMemo {
    std::unordered_map<std::string, BodyLinks> cards;
    // The project's card ids, in order, when it passed: while they stay the same, the links of an
    // unchanged body name existing cards, as they did then.
    std::vector<std::string> ids;
};

class RecentLinks {
public:
    // The memo of the project, taken out: a check running at the same time parses afresh.
    LinkMemo take(const std::string& project_id) {
        std::lock_guard lock(mutex_);
        for (auto it = projects_.begin(); it != projects_.end(); ++it)
            if (it->first == project_id) {
                LinkMemo memo = std::move(it->second);
                projects_.erase(it);
                return memo;
            }
        return {};
    }
    void put(const std::string& project_id, LinkMemo memo) {
        std::lock_guard lock(mutex_);
        projects_.emplace_front(project_id, std::move(memo));
        if (projects_.size() > kept) projects_.pop_back();
    }

private:
    static constexpr size_t kept = 2;  // projects, the most recently checked first
    std::mutex mutex_;
    std::list<std::pair<std::string, LinkMemo>> projects_;
};

RecentLinks& recent_links() {
    static RecentLinks recent;
    return recent;
}

// The card's entry, its body's links brought up to date; `body` is the key of the card's body.
// `unchanged` tells whether the entry already held that body.
BodyLinks& memo_of(const Card& card, const BodyKey& body, LinkMemo& memo, bool& unchanged) {
    auto [it, added] = memo.cards.try_emplace(card.id);
    unchanged = !added && it->second.body == body;
    if (!unchanged) {
        it->second.body = body;
        it->second.links = card_links(card.body);
    }
    return it->second;
}

// Whether the dependsOn lists form no cycle: Project::dependency_order's verdict, for cards of
// distinct ids whose dependencies all exist, without building the order.
bool dependencies_acyclic(const std::vector<Card>& cards) {
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) index.emplace(cards[i].id, i);
    std::vector<size_t> waiting(cards.size(), 0);
    std::vector<std::vector<size_t>> dependents(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
        std::vector<std::string_view> deps(cards[i].dependsOn.begin(), cards[i].dependsOn.end());
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        waiting[i] = deps.size();
        for (std::string_view d : deps) dependents[index.at(d)].push_back(i);
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < cards.size(); ++i)
        if (waiting[i] == 0) ready.push_back(i);
    size_t freed = 0;
    while (!ready.empty()) {
        const size_t i = ready.back();
        ready.pop_back();
        ++freed;
        for (size_t d : dependents[i])
            if (--waiting[d] == 0) ready.push_back(d);
    }
    return freed == cards.size();
}

// `same_ids`: the project's card ids are the ones of the memo.
void check_card(const Card& card, const BodyKey& body, const IdSet& ids, LinkMemo& memo, bool same_ids) {
    if (!card.sequence.empty()) {
        bool within = card.children.has_value();
        if (within) {
            const IdSet children(card.children->begin(), card.children->end());
            for (const auto& id : card.sequence)
                if (!children.contains(id)) within = false;
        }
        if (!within) throw Error("Последовательность карточки " + card.id + " может содержать только её подэтапы");
    }
    if (card.children)
        for (const auto& child : *card.children)
            if (child == card.id) throw Error("Карточка " + card.id + " не может быть вложена в саму себя");
    for (const auto& [dependency, hash] : card.dependencyHashes) {
        (void)hash;
        bool known = false;
        for (const auto& id : card.dependsOn) known = known || id == dependency;
        if (!known) throw Error("Хэш неизвестной зависимости карточки " + card.id);
    }
    // A relation is stored once, on the card whose id sorts first.
    std::vector<std::string_view> targets;
    targets.reserve(card.relations.size());
    for (const auto& relation : card.relations) {
        if (!(relation.target > card.id)) throw Error("Некорректные связи карточки " + card.id);
        targets.push_back(relation.target);
    }
    std::sort(targets.begin(), targets.end());
    if (std::adjacent_find(targets.begin(), targets.end()) != targets.end())
        throw Error("Некорректные связи карточки " + card.id);
    // Every reference, in the order of references(card): body links, children, dependencies,
    // relation targets, the question's parent.
    auto check_reference = [&](const std::string& id) {
        if (!ids.contains(id)) throw Error("Карточка " + card.id + " ссылается на отсутствующую карточку " + id);
    };
    bool unchanged = false;
    BodyLinks& known = memo_of(card, body, memo, unchanged);
    if (!unchanged || !same_ids)
        for (const auto& id : known.links) check_reference(id);
    if (card.children)
        for (const auto& id : *card.children) check_reference(id);
    for (const auto& id : card.dependsOn) check_reference(id);
    for (const auto& relation : card.relations) check_reference(relation.target);
    if (card.origin) check_reference(card.origin->parentId);
    if (known.passed_sources == card.sources) return;
    known.passed_sources.reset();
    for (const auto& source : card.sources) check_source(source);
    known.passed_sources = card.sources;
}

// The text holds something that only the reading through a generic value gives its meaning: a
// null, a key the records do not know, a record written as an array. Not an error by itself.
struct NotPlain {};

void check_graph(const Project& project, const std::vector<BodyKey>& bodies);

// The strict reader as the records' source, refusing what the plain record reading would
// tolerate but the document rules treat otherwise (through the generic value a null or an
// unknown key meets the schema, a repeated key keeps its last value).
//
// It also takes the key of each card's body as soon as the body is read, while it is still in the
// cache: the graph check needs them all. The project object is the reading's first level, its
// cards the third.
class PlainSource {
public:
    static constexpr bool from_text = true;
    PlainSource(std::string_view text, std::vector<BodyKey>& bodies) : s_(text), bodies_(bodies) {}

    json::Kind peek_kind() {
        const json::Kind kind = s_.peek_kind();
        if (kind == json::Kind::array) throw NotPlain{};  // only records ask, and only for the array form
        return kind;
    }
    bool try_null() {
        if (s_.try_null()) throw NotPlain{};
        return false;
    }
    void read_string(std::string& out, std::string_view expecting) {
        s_.read_string(out, expecting);
        last_string_ = &out;
    }
    bool read_bool(std::string_view expecting) { return s_.read_bool(expecting); }
    json::Number read_number(std::string_view expecting) { return s_.read_number(expecting); }
    nlohmann::json read_json() { return s_.read_json(); }
    [[noreturn]] void skip() { throw NotPlain{}; }  // an unknown key or an extra array element

    template <class F>
    void read_object(std::string_view expecting, F&& f) {
        if (++depth_ == card_level) bodies_.emplace_back();
        s_.read_object(expecting, [&](std::string_view key, json::TextSource&) {
            const bool body = depth_ == card_level && key == "body";  // the key may not outlive the value
            last_string_ = nullptr;
            f(key, *this);
            if (body && last_string_) bodies_.back() = body_key(*last_string_);
        });
        --depth_;
    }
    template <class F>
    void read_array(std::string_view expecting, F&& f) {
        ++depth_;
        s_.read_array(expecting, [&](size_t i, json::TextSource&) { f(i, *this); });
        --depth_;
    }
    void finish() { s_.finish(); }

    [[noreturn]] void fail(std::string reason) const { s_.fail(std::move(reason)); }
    [[noreturn]] void fail_key(std::string reason) const { s_.fail_key(std::move(reason)); }
    [[noreturn]] void fail_type(std::string_view expecting) { s_.fail_type(expecting); }

private:
    static constexpr int card_level = 3;

    json::TextSource s_;
    std::vector<BodyKey>& bodies_;  // one per card, in order
    int depth_ = 0;
    const std::string* last_string_ = nullptr;
};

// The project when the text reads plainly as one and its records meet the schema, else nothing.
std::optional<Project> read_plain(std::string_view text, std::vector<BodyKey>& bodies) {
    try {
        PlainSource source(text, bodies);
        Project project;
        json::Codec<Project>::read(source, project);
        source.finish();
        if (!schema_holds(project)) return std::nullopt;
        return project;
    } catch (const NotPlain&) {
    } catch (const Error&) {  // the reader's errors: the generic reading names them as the rules say
    }
    return std::nullopt;
}

std::string_view without_byte_order_marks(std::string_view text) {
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    return text;
}

}  // namespace

const json_schema::Validator& map_validator() { return MAP_VALIDATOR.get(); }

// The text read once into records and the schema checked on them; anything else (an error to
// name, a repeated key) takes the reading through the generic value, which decides exactly as
// the document rules are written.
Project Project::parse(std::string_view text) {
    if (text.size() > max_document_bytes) throw Error("Файл карты превышает 12 МиБ");
    std::vector<BodyKey> bodies;
    std::optional<Project> project = read_plain(without_byte_order_marks(text), bodies);
    if (!project) return parse_through_value(text);
    check_graph(*project, bodies);
    return *std::move(project);
}

void Project::validate() const {
    // The compiled schema over the generic value names the violation the records break.
    if (!schema_holds(*this)) check_schema(json::to_value(*this));
    if (compact_size(*this) > max_document_bytes) throw Error("Карта превышает 12 МиБ");
    validate_graph();
}

Project parse_through_value(std::string_view text) {
    if (text.size() > max_document_bytes) throw Error("Файл карты превышает 12 МиБ");
    text = without_byte_order_marks(text);
    nlohmann::json value;
    try {
        value = json::parse(text);
    } catch (const Error&) {
        rethrow_with("Файл не содержит корректный JSON");
    }
    check_schema(value);
    Project project = json::from_value<Project>(value);
    project.validate_graph();
    return project;
}

void validate_through_value(const Project& project) {
    check_schema(json::to_value(project));
    // Measured on the stored form; the text itself is not kept.
    if (json::to_text(project).size() > max_document_bytes) throw Error("Карта превышает 12 МиБ");
    project.validate_graph();
}

void Project::validate_graph() const { check_graph(*this, {}); }

namespace {

// The graph rules; `bodies` holds the keys of the cards' bodies when the reading took them (one
// per card), else they are taken here.
void check_graph(const Project& project, const std::vector<BodyKey>& bodies) {
    const std::vector<Card>& cards = project.cards;
    IdSet ids;
    ids.reserve(cards.size());
    for (const auto& card : cards) ids.insert(card.id);
    if (ids.size() != cards.size()) throw Error("ID карточек должны быть уникальными");
    if (!ids.contains(project.rootCardId)) throw Error("Стартовая карточка отсутствует");
    const bool keyed = bodies.size() == cards.size();
    LinkMemo memo = recent_links().take(project.projectId);
    const bool same_ids = std::equal(cards.begin(), cards.end(), memo.ids.begin(), memo.ids.end(),
                                     [](const Card& card, const std::string& id) { return card.id == id; });
    for (size_t i = 0; i < cards.size(); ++i)
        check_card(cards[i], keyed ? bodies[i] : body_key(cards[i].body), ids, memo, same_ids);
    if (memo.cards.size() != cards.size())
        std::erase_if(memo.cards, [&](const auto& entry) { return !ids.contains(entry.first); });
    if (!same_ids) {
        memo.ids.clear();
        for (const auto& card : cards) memo.ids.push_back(card.id);
    }
    // The dependencies all name cards of distinct ids here, so the cheaper test gives the verdict.
    if (!dependencies_acyclic(cards)) throw Error("Зависимости содержат цикл");
    recent_links().put(project.projectId, std::move(memo));
}

}  // namespace

}  // namespace pellumbrax::model
