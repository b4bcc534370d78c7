// Reading a project document from text and checking a project in memory: size limit, schema,
// record reading and the graph rules that the schema cannot express.
#include "core/model/document.hpp"

#include <set>
#include <string>
#include <string_view>

#include "core/model/card_links.hpp"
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

using IdSet = std::set<std::string_view>;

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

void check_card(const Card& card, const IdSet& ids) {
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
    IdSet targets;
    for (const auto& relation : card.relations)
        if (!(relation.target > card.id) || !targets.insert(relation.target).second)
            throw Error("Некорректные связи карточки " + card.id);
    for (const auto& id : references(card))
        if (!ids.contains(id)) throw Error("Карточка " + card.id + " ссылается на отсутствующую карточку " + id);
    for (const auto& source : card.sources) check_source(source);
}

}  // namespace

const json_schema::Validator& map_validator() { return MAP_VALIDATOR.get(); }

Project Project::parse(std::string_view text) {
    if (text.size() > max_document_bytes) throw Error("Файл карты превышает 12 МиБ");
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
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

void Project::validate() const {
    check_schema(json::to_value(*this));
    // Measured on the stored form; the text itself is not kept.
    if (json::to_text(*this).size() > max_document_bytes) throw Error("Карта превышает 12 МиБ");
    validate_graph();
}

void Project::validate_graph() const {
    IdSet ids;
    for (const auto& card : cards) ids.insert(card.id);
    if (ids.size() != cards.size()) throw Error("ID карточек должны быть уникальными");
    if (!ids.contains(rootCardId)) throw Error("Стартовая карточка отсутствует");
    for (const auto& card : cards) check_card(card, ids);
    (void)dependency_order();
}

}  // namespace pellumbrax::model
