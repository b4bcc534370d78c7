// The command table, the union of the families' rows, and its dispatch.
#include "app/commands.hpp"

#include <vector>

#include "app/call.hpp"
#include "app/rows.hpp"
#include "platform/runtime/boundary.hpp"

namespace pellumbrax::app {

void not_available(std::string_view subsystem) { throw Error("Not available yet: " + std::string(subsystem)); }

RowIndex::RowIndex(std::span<const Row> rows) {
    for (const Row& row : rows)
        if (!rows_.emplace(row.info.name, &row).second)
            throw Bug("command " + std::string(row.info.name) + " is declared twice");
}

const Row* RowIndex::find(std::string_view name) const {
    const auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : it->second;
}

namespace {

// The families in the table's order.
std::vector<Row> union_of_families() {
    std::vector<Row> rows;
    for (const auto family : {project_rows, generation_rows, research_rows, map_assistant_rows, ai_connection_rows,
                              account_rows, mcp_rows}) {
        const std::span<const Row> own = family();
        rows.insert(rows.end(), own.begin(), own.end());
    }
    return rows;
}

std::vector<CommandInfo> infos_of(const std::vector<Row>& rows) {
    std::vector<CommandInfo> infos;
    for (const Row& row : rows) infos.push_back(row.info);
    return infos;
}

// Built once, at the first call; never changed afterwards.
struct Table {
    std::vector<Row> rows = union_of_families();
    std::vector<CommandInfo> infos = infos_of(rows);
    RowIndex index{rows};
};

const Table& table() {
    static const Table made;
    return made;
}

Outcome run(Application& app, const Row& row, const Request& request) {
    try {
        if (!app.state) throw Bug("the application state is not registered");
        Call call(app, request);
        Outcome outcome = row.body(call);
        if (row.info.write_lock && !call.took_write_lock())
            throw Bug("command " + std::string(row.info.name) + " ran without the write lock");
        return outcome;
    } catch (const runtime::Requeued&) {
        throw;  // the task leaves its thread for the write lock and runs again once it has it
    } catch (...) {
        return {false, error_chain(std::current_exception()), false};
    }
}

}  // namespace

std::span<const CommandInfo> commands() { return table().infos; }

runtime::Channel Call::channel(std::string_view key) {
    const nlohmann::json* value = find(key);
    if (value == nullptr) refuse(key, "command " + request_.name + " missing required key " + std::string(key));
    // {"__pellumbraxChannel": N}, N a non-negative whole number.
    const auto it = value->is_object() && value->size() == 1 ? value->find("__pellumbraxChannel") : value->end();
    if (it == value->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
        refuse(key, "invalid type: " + json::dump(*value) + ", expected a channel");
    const auto id = it->get<std::uint64_t>();
    return request_.channels ? request_.channels(id) : runtime::Channel();
}

const nlohmann::json* Call::find(std::string_view key) {
    if (request_.bytes)
        refuse(key, "command " + request_.name + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
    if (!request_.args.is_object()) return nullptr;
    const auto it = request_.args.find(key);
    if (it == request_.args.end()) return nullptr;
    return &*it;
}

std::string Call::arg_text(std::string_view key) {
    const nlohmann::json value = arg<nlohmann::json>(key);
    if (request_.args_text)
        if (const std::optional<std::string_view> raw = json::raw_member(*request_.args_text, key))
            return json::compact_text(*raw);
    return json::dump(value);
}

Host& Call::host() {
    if (app_.host == nullptr) throw Bug("the application handle is not registered");
    return *app_.host;
}

runtime::FifoLock::Guard Call::write_lock() {
    took_write_lock_ = true;
    return app_.state->write_lock.lock();
}

runtime::FifoLock::Guard Call::write_lock_in_place() {
    took_write_lock_ = true;
    // A wait that can be stopped is one the pool lets happen on the thread.
    std::stop_source never_stopped;
    return app_.state->write_lock.lock(never_stopped.get_token());
}

bool handle(Application& app, Request request) {
    const Row* row = table().index.find(request.name);
    if (row == nullptr) return false;
    if (row->info.main_thread) {
        Outcome outcome = run(app, *row, request);
        request.answer(std::move(outcome));
        return true;
    }
    // Reading the arguments may run twice: a task waiting for the write lock holds no thread.
    app.tasks.spawn(
        [&app, row, request = std::move(request)](std::stop_token) {
            Outcome outcome = run(app, *row, request);
            request.answer(std::move(outcome));
        },
        runtime::TaskPool::AtLock::requeue);
    return true;
}

runtime::OneShot<Outcome> dispatch(Application& app, std::string name, nlohmann::json args, std::string window_label,
                                   ChannelOpener channels, std::optional<std::string> bytes) {
    runtime::OneShot<Outcome> slot;
    Request request;
    request.name = std::move(name);
    request.args = std::move(args);
    request.bytes = std::move(bytes);
    request.window_label = std::move(window_label);
    request.channels = std::move(channels);
    request.answer = [slot](Outcome outcome) mutable { slot.set(std::move(outcome)); };
    const std::string refused = runtime::not_found_message(request.name);
    if (!handle(app, std::move(request))) slot.set(Outcome{false, refused, false});
    return slot;
}

}  // namespace pellumbrax::app
