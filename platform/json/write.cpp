// The generic-value writer and the writing of generic values as text.
#include "platform/json/write.hpp"

#include "platform/json/read.hpp"

namespace pellumbrax::json {

namespace detail {
namespace {
// One per thread, so no lock is needed; taken stays true while the buffer is lent out.
struct StringRoom {
    Buffer room;
    bool taken = false;
};
thread_local StringRoom string_room;
// A rare long text keeps no room.
constexpr size_t keep_string_room = 1024 * 1024;
}  // namespace

// Hands out the buffer emptied, or null while an outer text on this thread still uses it;
// StringOutput then falls back to its own.
Buffer* take_string_room() {
    StringRoom& r = string_room;
    if (r.taken) return nullptr;
    r.taken = true;
    r.room.clear();
    return &r.room;
}

void give_string_room(Buffer* room) {
    if (room->capacity() > keep_string_room) room->release_room();
    string_room.taken = false;
}
}  // namespace detail

// Finds where the next value goes: the root, the open object's entry for key_ (a repeated key
// yields the same entry, so the later value replaces the earlier), or a new array item. The
// pointers in stack_ stay valid because only the innermost open container grows; an array may move
// its items only once those nested in it are closed.
nlohmann::json& ValueWriter::slot() {
    if (stack_.empty()) return root_;
    nlohmann::json* top = stack_.back();
    if (top->is_object()) return top->get_ref<nlohmann::json::object_t&>()[key_];
    auto& items = top->get_ref<nlohmann::json::array_t&>();
    items.emplace_back();
    return items.back();
}

nlohmann::json written(std::string_view compact_text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(compact_text.data());
    return nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + compact_text.size()), detail::written_subtype);
}

nlohmann::json dump_written(std::string_view dump_text) {
    nlohmann::json text = written(dump_text);
    text.get_binary().set_subtype(detail::dump_written_subtype);
    return text;
}

nlohmann::json without_written(const nlohmann::json& value) {
    if (is_written(value)) {
        const auto& text = value.get_binary();
        return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, e] : value.get_ref<const nlohmann::json::object_t&>()) out[k] = without_written(e);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : value) out.push_back(without_written(e));
        return out;
    }
    // Scalars and binary values without a written mark are copied unchanged.
    return value;
}

std::string dump(const nlohmann::json& value) { return dump_pretty(value, 0); }

// Keeps what out already holds; the new text arrives when direct is destroyed on return.
void dump_to(std::string& out, const nlohmann::json& value) {
    StringOutput direct(out);
    Writer<StringOutput> w(direct);
    w.json(value);
}

std::string dump_pretty(const nlohmann::json& value, int indent) {
    std::string out;
    {
        // This scope must close before the return, since the destructor of direct is what puts the
        // text into out.
        StringOutput direct(out);
        Writer<StringOutput> w(direct, indent);
        w.json(value);
    }
    return out;
}

}  // namespace pellumbrax::json
