// The generic-value writer and the writing of generic values as text.
#include "platform/json/write.hpp"

namespace pellumbrax::json {

nlohmann::json& ValueWriter::slot() {
    if (stack_.empty()) return root_;
    nlohmann::json* top = stack_.back();
    if (top->is_object()) return top->get_ref<nlohmann::json::object_t&>()[key_];
    auto& items = top->get_ref<nlohmann::json::array_t&>();
    items.emplace_back();
    return items.back();
}

std::string dump(const nlohmann::json& value) { return dump_pretty(value, 0); }

std::string dump_pretty(const nlohmann::json& value, int indent) {
    std::string out;
    {
        StringOutput direct(out);
        Writer<StringOutput> w(direct, indent);
        w.json(value);
    }
    return out;
}

}  // namespace pellumbrax::json
