#include "norvane/support/json_read.hpp"

#include "norvane/support/errors.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace norvane::support {

namespace {

using Members = Value::object_t::Container;

Members& members_of(Value& object) { return static_cast<Members&>(object.get_ref<Value::object_t&>()); }

// Builds a Value from parser events; each open object keeps a hash index of its keys.
class LinearBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(Value::binary(std::move(value))); }
    bool start_object(std::size_t /*size*/) { return open(Value::object()); }
    bool key(string_t& key) {
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*size*/) { return open(Value::array()); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
        throw error;
    }

    Value take() { return std::move(result_); }

private:
    struct Open {
        Value* value;
        std::unordered_map<std::string, std::size_t> index;  // member positions, objects only
        std::string key;                                     // key of the member that comes next
    };

    bool put(Value value) {
        place(std::move(value));
        return true;
    }
    // A container's parent gains no member while the container is open, so the pointer holds.
    bool open(Value container) {
        open_.push_back(Open{&place(std::move(container)), {}, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Value& place(Value value) {
        if (open_.empty()) {
            result_ = std::move(value);
            return result_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Value::array_t&>();
            items.push_back(std::move(value));
            return items.back();
        }
        Members& members = members_of(*top.value);
        const auto [found, inserted] = top.index.try_emplace(top.key, members.size());
        if (!inserted) return members[found->second].second = std::move(value);
        members.emplace_back(std::move(top.key), std::move(value));
        return members.back().second;
    }

    Value result_;
    std::vector<Open> open_;
};

}  // namespace

Value parse_json(std::string_view text) {
    LinearBuilder builder;
    try {
        Value::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& error) {
        throw JSONDecodeError(error.what());
    }
    return builder.take();
}

std::string untagged_message(std::string_view message) {
    const auto tag_end = message.find("] ");
    if (message.starts_with("[json.exception.") && tag_end != std::string_view::npos)
        message.remove_prefix(tag_end + 2);
    return std::string(message);
}

}  // namespace norvane::support
