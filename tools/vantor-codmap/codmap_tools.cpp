/*
 * Serves the tool calls answered from a loaded Index. A static table pairs each tool's signature
 * (argument names, types, defaults) with a handler that builds a Value answer; some entries also
 * have a writer that streams the same answer through an EmbeddedJsonWriter. run_tool and
 * write_answer find the tool by name, check the arguments through Args, and pass the handler a
 * Context holding the index and the project root. Paged tools share page and write_page, which
 * read the "limit" and "offset" arguments that paged() appends. Graph questions go through the
 * breadth-first walk and the Tarjan cycle finder over the index's Adjacency relations, and
 * search_code reads project files under the root line by line.
 */
#include "codmap_tools.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace codmap_tool {

namespace {

// ---- argument checking --------------------------------------------------------------------------

Param text_arg(std::string name, Value fallback = nullptr) {
    // Param fields in order: name, type, required, fallback. A null fallback means the argument
    // stays absent, so has() is false and text() answers "".
    return {std::move(name), ArgType::Text, false, std::move(fallback)};
}
// Required and without fallback: Args throws "missing argument" when it is not given or is given
// as null.
Param required_text(std::string name) { return {std::move(name), ArgType::Text, true, nullptr}; }
Param int_arg(std::string name, int fallback) { return {std::move(name), ArgType::Integer, false, fallback}; }
Param bool_arg(std::string name, bool fallback) { return {std::move(name), ArgType::Boolean, false, fallback}; }
Param list_arg(std::string name) { return {std::move(name), ArgType::TextList, false, nullptr}; }

// Appends limit (DEFAULT_PAGE_SIZE) and offset (0) after the tool's own arguments, so each paged
// tool accepts both and page() can always read them.
ToolSignature paged(std::string name, std::string items_key, std::vector<Param> args) {
    args.push_back(int_arg("limit", DEFAULT_PAGE_SIZE));
    args.push_back(int_arg("offset", 0));
    return {std::move(name), std::move(items_key), std::move(args)};
}

// Wording placed into usage errors, e.g. "argument 'depth' must be a whole number".
const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "a text";
        case ArgType::Integer:
            return "a whole number";
        case ArgType::Boolean:
            return "true or false";
        case ArgType::TextList:
            return "a list of texts";
    }
    return "";
}

// For TextList every element must be text; an empty list passes.
bool has_type(const Value& value, ArgType type) {
    switch (type) {
        case ArgType::Text:
            return value.is_string();
        case ArgType::Integer:
            return value.is_number_integer();
        case ArgType::Boolean:
            return value.is_boolean();
        case ArgType::TextList:
            return value.is_array() &&
                   std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_string(); });
    }
    return false;
}

// The arguments of one call, checked against the tool's table, with defaults filled in.
class Args {
public:
    // Works in two passes. The first rejects a non-map argument value, unknown keys and wrongly
    // typed values; an explicit null counts as not given. The second stores a value for every
    // declared parameter, given or fallback, so the accessors below can use at() without a missing
    // key. A null `given` means no arguments at all.
    Args(const ToolSignature& tool, const Value& given) {
        if (!given.is_null() && !given.is_object()) throw UsageError("the arguments must be a map");
        if (given.is_object())
            for (const auto& [key, value] : given.items()) {
                auto param = std::find_if(tool.args.begin(), tool.args.end(),
                                          [&name = key](const Param& a) { return a.name == name; });
                if (param == tool.args.end()) throw UsageError("unknown argument '" + key + "'");
                if (!value.is_null() && !has_type(value, param->type))
                    throw UsageError("argument '" + key + "' must be " + type_name(param->type));
            }
        for (const Param& param : tool.args) {
            const Value* value = given.is_object() && given.contains(param.name) ? &given[param.name] : nullptr;
            if (value == nullptr || value->is_null()) {
                if (param.required) throw UsageError("missing argument '" + param.name + "'");
                // The fallback may be null, which leaves the argument absent for has() and text().
                values_[param.name] = param.fallback;
            } else {
                values_[param.name] = *value;
            }
        }
    }

    // Only names declared in the tool's signature may be asked for; any other name makes at()
    // throw std::out_of_range.
    bool has(const std::string& name) const { return !values_.at(name).is_null(); }
    // An absent text argument reads as "", so callers treat empty and absent alike.
    std::string text(const std::string& name) const { return has(name) ? values_.at(name).get<std::string>() : ""; }
    // integer() and flag() are only asked of int_arg and bool_arg parameters, whose fallbacks are
    // a number and a boolean, so a value is always present.
    std::int64_t integer(const std::string& name) const { return values_.at(name).get<std::int64_t>(); }
    bool flag(const std::string& name) const { return values_.at(name).get<bool>(); }
    std::vector<std::string> texts(const std::string& name) const {
        return has(name) ? values_.at(name).get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    // For example, limit 0 with minimum 1 throws "'limit' must be at least 1".
    std::int64_t at_least(const std::string& name, std::int64_t minimum) const {
        const std::int64_t value = integer(name);
        if (value < minimum) throw UsageError("'" + name + "' must be at least " + std::to_string(minimum));
        return value;
    }

    // An absent argument is checked as "", so it passes only when the list allows "". Example
    // message: "'level' must be one of component, file, not 'x'".
    std::string one_of(const std::string& name, std::initializer_list<std::string_view> allowed) const {
        std::string value = text(name);
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
            std::string list;
            for (std::string_view option : allowed) list += (list.empty() ? "" : ", ") + std::string(option);
            throw UsageError("'" + name + "' must be one of " + list + ", not '" + value + "'");
        }
        return value;
    }

private:
    std::unordered_map<std::string, Value> values_;
};

// ---- records ------------------------------------------------------------------------------------

struct Context {
    // Both members are references, so a Context lives only for the call it was built for.
    const Index& index;
    const std::filesystem::path& root;
};

// Empty texts (an unknown language) become JSON null in answers.
Value or_null(const std::string& text) { return text.empty() ? Value(nullptr) : Value(text); }

// The five keys every symbol answer shares; is_private is not reported.
Value symbol_record(const Index& index, std::size_t id) {
    const SymbolRecord& symbol = index.symbols[id];
    return {{"name", symbol.name},
            {"fqn", symbol.fqn},
            {"file", index.files[symbol.file].path},
            {"line", symbol.line},
            {"kind", symbol.kind}};
}

Value component_name(const Index& index, std::size_t component) {
    return component == NO_COMPONENT ? Value(nullptr) : Value(index.components[component].name);
}

// These three lookups turn an unknown path, fqn or component name into a LookupError whose message
// names it.
std::size_t file_of(const Index& index, const std::string& path) {
    auto file = index.find_file(path);
    if (!file) throw LookupError("File not found in index: " + path);
    return *file;
}

std::size_t symbol_of(const Index& index, const std::string& fqn) {
    auto symbol = index.find_symbol(fqn);
    if (!symbol) throw LookupError("Symbol not found: " + fqn);
    return *symbol;
}

std::size_t component_of(const Index& index, const std::string& name) {
    auto component = index.find_component(name);
    if (!component) throw LookupError("Component not found: " + name);
    return *component;
}

// One page of `hits`: {items_key: [...], "total_count": n, "has_more": bool}.
template <class Hits, class Record>
Value page(const std::string& items_key, const Hits& hits, const Args& args, Record record) {
    // Reads limit (at least 1) and offset (at least 0) here, so a bad value throws only when a
    // page is built. For example, 5 hits with offset 2 and limit 2 give hits 2 and 3 and has_more
    // true, since 5 - 2 > 2. Offset 10 gives no items, total_count 5 and has_more false.
    const auto limit = static_cast<std::size_t>(args.at_least("limit", 1));
    const auto offset = static_cast<std::size_t>(args.at_least("offset", 0));
    Value items = Value::array();
    // Comparing i - offset with limit, rather than i with offset + limit, means a very large limit
    // cannot overflow.
    for (std::size_t i = offset; i < hits.size() && i - offset < limit; ++i) items.push_back(record(hits[i]));
    // The offset < size test comes first so that size - offset is never taken below zero.
    const bool more = offset < hits.size() && hits.size() - offset > limit;
    return {{items_key, std::move(items)}, {"total_count", hits.size()}, {"has_more", more}};
}

// page() written straight through `out`; `write` writes one record.
template <class Hits, class Write>
void write_page(EmbeddedJsonWriter& out, std::string_view items_key, const Hits& hits, const Args& args, Write write) {
    // Same keys, order and checks as page(), so the streamed answer matches the built one.
    const auto limit = static_cast<std::size_t>(args.at_least("limit", 1));
    const auto offset = static_cast<std::size_t>(args.at_least("offset", 0));
    out.begin_object();
    out.key(items_key);
    out.begin_array();
    for (std::size_t i = offset; i < hits.size() && i - offset < limit; ++i) write(hits[i]);
    out.end_array();
    out.key("total_count");
    out.number(static_cast<std::uint64_t>(hits.size()));
    out.key("has_more");
    out.boolean(offset < hits.size() && hits.size() - offset > limit);
    out.end_object();
}

// Same keys and order as symbol_record().
void write_symbol_record(EmbeddedJsonWriter& out, const Index& index, std::size_t id) {
    const SymbolRecord& symbol = index.symbols[id];
    out.begin_object();
    out.key("name");
    out.string(symbol.name);
    out.key("fqn");
    out.string(symbol.fqn);
    out.key("file");
    out.string(index.files[symbol.file].path);
    out.key("line");
    out.number(symbol.line);
    out.key("kind");
    out.string(symbol.kind);
    out.end_object();
}

// Breadth-first walk from `start` over `next`, at most `depth` steps; each node once, at its
// smallest distance. Calls visit(node, distance, via) for every node reached but `start`.
template <class Next, class Visit>
void walk(std::size_t start, std::int64_t depth, Next next, Visit visit) {
    // `start` is marked seen from the outset, so an edge leading back to it is never reported. The
    // walk goes level by level, so the first edge that reaches a node at its smallest distance
    // supplies `via`.
    std::unordered_set<std::size_t> seen{start};
    std::vector<std::size_t> frontier{start};
    // Stops early when a level reaches nothing new; a depth below 1 visits nothing.
    for (std::int64_t distance = 1; distance <= depth && !frontier.empty(); ++distance) {
        std::vector<std::size_t> reached;
        for (std::size_t node : frontier)
            next(node, [&](std::size_t neighbour, std::size_t via) {
                if (seen.insert(neighbour).second) {
                    reached.push_back(neighbour);
                    visit(neighbour, distance, via);
                }
            });
        frontier = std::move(reached);
    }
}

// ---- derived relations --------------------------------------------------------------------------

struct Dependency {
    // weight counts the import edges behind one component edge.
    std::size_t from, to, weight;
};

// Component dependencies induced by file imports that cross components, in first-seen order.
std::vector<Dependency> component_dependencies(const Index& index) {
    // internal_imports holds each target once per file, so weight counts distinct (importing file,
    // imported file) pairs. Example: api/a imports core/x and core/y, and api/b imports core/x,
    // which gives api→core with weight 3. Imports inside one component, and files without a
    // component, add nothing.
    std::vector<Dependency> dependencies;
    // Maps a (from, to) pair to its slot in `dependencies`, so weights add up while the output
    // keeps first-seen order.
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> position;
    for (std::size_t file = 0; file < index.files.size(); ++file) {
        const std::size_t from = index.files[file].component;
        if (from == NO_COMPONENT) continue;
        for (std::size_t target : index.internal_imports[file]) {
            const std::size_t to = index.files[target].component;
            if (to == NO_COMPONENT || to == from) continue;
            auto [it, added] = position.emplace(std::pair(from, to), dependencies.size());
            if (added)
                dependencies.push_back({from, to, 1});
            else
                ++dependencies[it->second].weight;
        }
    }
    return dependencies;
}

// Strongly connected parts of a graph that form a cycle (two nodes or more, or a node that
// reaches itself), each in node order, ordered by their first node. Iterative Tarjan.
std::vector<std::vector<std::size_t>> cycles(std::size_t nodes,
                                             const std::function<std::span<const std::size_t>(std::size_t)>& next) {
    constexpr std::size_t unvisited = static_cast<std::size_t>(-1);
    // order: discovery number of each node. low: the smallest discovery number reachable through
    // nodes still on the stack.
    std::vector<std::size_t> order(nodes, unvisited), low(nodes, 0);
    std::vector<bool> on_stack(nodes, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> found;
    std::size_t counter = 0;
    struct Frame {
        std::size_t node, edge;
    };
    for (std::size_t root = 0; root < nodes; ++root) {
        if (order[root] != unvisited) continue;
        // An explicit call stack replaces recursion; Frame.edge is where the node's edge list
        // resumes after a child returns.
        std::vector<Frame> calls{{root, 0}};
        order[root] = low[root] = counter++;
        stack.push_back(root);
        on_stack[root] = true;
        while (!calls.empty()) {
            // `frame` is not used after calls.push_back below, which may move the frames.
            Frame& frame = calls.back();
            // Called again at each step, so `next` must give the same edges every time for a node.
            auto edges = next(frame.node);
            if (frame.edge < edges.size()) {
                const std::size_t target = edges[frame.edge++];
                if (order[target] == unvisited) {
                    order[target] = low[target] = counter++;
                    stack.push_back(target);
                    on_stack[target] = true;
                    calls.push_back({target, 0});
                } else if (on_stack[target]) {
                    // A node on the stack belongs to a component still open, so its discovery
                    // number can lower low.
                    low[frame.node] = std::min(low[frame.node], order[target]);
                }
                continue;
            }
            const std::size_t node = frame.node;
            calls.pop_back();
            // A finished child passes its low up to its parent.
            if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[node]);
            // A node whose low still equals its own number is the root of a component: the stack
            // is popped down to it.
            if (low[node] != order[node]) continue;
            std::vector<std::size_t> part;
            std::size_t member;
            do {
                member = stack.back();
                stack.pop_back();
                on_stack[member] = false;
                part.push_back(member);
            } while (member != node);
            // A single node counts only when it has an edge to itself.
            const auto self = next(node);
            if (part.size() > 1 || std::find(self.begin(), self.end(), node) != self.end()) {
                std::sort(part.begin(), part.end());
                found.push_back(std::move(part));
            }
        }
    }
    // Each part is already sorted, so front() is its smallest node.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return found;
}

// A file is config when its language is a config language or its file name matches. Taking
// rfind('/') + 1 gives 0 for a path without '/', so the whole path is the name. The ".env" prefix
// also catches names such as ".env.local".
bool is_config_file(const FileRecord& file) {
    static const std::unordered_set<std::string> languages{"json", "yaml", "toml", "ini"};
    static const std::vector<std::string> suffixes{".json", ".yaml", ".yml",  ".toml",
                                                   ".ini",  ".cfg",  ".conf", ".config"};
    if (languages.count(file.language)) return true;
    const std::string_view name = std::string_view(file.path).substr(file.path.rfind('/') + 1);
    if (name.starts_with(".env")) return true;
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return name.ends_with(s); });
}

bool is_documentation(const FileRecord& file) {
    static const std::unordered_set<std::string> languages{"markdown", "text", "restructuredtext", "asciidoc"};
    return languages.count(file.language) > 0;
}

// True when `folder` is `dir` or one of its ancestors.
bool encloses(std::string_view folder, std::string_view dir) {
    // For example, "svc" encloses "svc" and "svc/api" but not "svcx". dir[folder.size()] is only
    // read when dir starts with folder and differs from it, so dir is longer there.
    return folder.empty() || dir == folder || (dir.starts_with(folder) && dir[folder.size()] == '/');
}

// A project file's location under `root`, or nullopt for a path that would leave the project.
std::optional<std::filesystem::path> project_file(const std::filesystem::path& root, const std::string& path) {
    // Rejects absolute paths, rooted ones such as "C:x", and any path with a ".." part, even
    // "a/../b", which would stay inside.
    const std::filesystem::path relative(path);
    if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    return root / relative;
}

// ---- text search --------------------------------------------------------------------------------

class LineMatcher {
public:
    // Without is_regex the query is matched as a plain substring. A regex is compiled once:
    // PCRE2_UTF reads it as UTF-8, and PCRE2_MATCH_INVALID_UTF allows subject lines with invalid
    // UTF-8 to be searched. A compile failure becomes a UsageError with PCRE2's message and the
    // offset in the pattern.
    LineMatcher(const std::string& query, bool is_regex) : query_(query) {
        if (!is_regex) return;
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(query.data()), query.size(),
                                             PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
        if (compiled == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            throw UsageError("invalid regular expression at offset " + std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(message));
        }
        code_.reset(compiled);
        // One match-data block serves every line, so a matcher is used by one thread at a time.
        data_.reset(pcre2_match_data_create_from_pattern(compiled, nullptr));
    }

    bool operator()(std::string_view line) const {
        if (!code_) return line.find(query_) != std::string_view::npos;
        const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                                   data_.get(), nullptr);
        // Any non-negative code means the line matched. NOMATCH means it did not, and other
        // errors, such as hitting a match limit, end the search as a UsageError.
        if (rc >= 0) return true;
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        throw UsageError("regular expression failed on a line (error " + std::to_string(rc) + ")");
    }

private:
    struct CodeFree {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    struct DataFree {
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };
    std::string query_;
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
};

// ---- the tools ----------------------------------------------------------------------------------

Value index_status(const Context& c, const Args&) {
    return {{"status", c.index.status},
            {"files_indexed", c.index.files.size()},
            {"symbols_indexed", c.index.symbols.size()},
            {"health", c.index.health}};
}

// Same keys and order as index_status().
void write_index_status(EmbeddedJsonWriter& out, const Context& c, const Args&) {
    out.begin_object();
    out.key("status");
    out.string(c.index.status);
    out.key("files_indexed");
    out.number(static_cast<std::uint64_t>(c.index.files.size()));
    out.key("symbols_indexed");
    out.number(static_cast<std::uint64_t>(c.index.symbols.size()));
    out.key("health");
    out.string(c.index.health);
    out.end_object();
}

// Positions 0..n-1, for a page over every record without listing them first.
struct Every {
    // Lets page() and write_page() serve every record without building a vector of all positions.
    std::size_t count;
    std::size_t size() const { return count; }
    std::size_t operator[](std::size_t i) const { return i; }
};

// Calls `use` with the files a list_files call pages through, and returns what it returns.
template <class Use>
auto with_file_hits(const Index& index, const Args& args, Use use) {
    const std::string pattern = args.text("pattern");
    std::string folder = args.text("path");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::optional<std::size_t> component;
    // An unknown component name throws LookupError whatever the other filters are.
    if (args.has("component")) component = component_of(index, args.text("component"));
    if (pattern.empty() && folder.empty() && !component) return use(Every{index.files.size()});
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < index.files.size(); ++i) {
        const FileRecord& file = index.files[i];
        if (component && file.component != *component) continue;
        if (!folder.empty() &&
            !(file.path == folder || (file.path.starts_with(folder) && file.path[folder.size()] == '/')))
            continue;
        if (!pattern.empty() && !detail::glob_match(pattern, file.path)) continue;
        hits.push_back(i);
    }
    return use(hits);
}

Value list_files(const Context& c, const Args& args) {
    const Index& index = c.index;
    const bool stats = args.flag("include_stats");
    // symbol_count is added only with include_stats, which defaults to true.
    auto record = [&](std::size_t i) {
        const FileRecord& file = index.files[i];
        Value record{{"path", file.path}, {"language", or_null(file.language)}};
        if (stats) record["symbol_count"] = file.symbol_count;
        return record;
    };
    return with_file_hits(index, args, [&](const auto& hits) { return page("files", hits, args, record); });
}

// Streams the same records as list_files(), writing null for an unknown language.
void write_list_files(EmbeddedJsonWriter& out, const Context& c, const Args& args) {
    const Index& index = c.index;
    const bool stats = args.flag("include_stats");
    auto record = [&](std::size_t i) {
        const FileRecord& file = index.files[i];
        out.begin_object();
        out.key("path");
        out.string(file.path);
        out.key("language");
        if (file.language.empty())
            out.null();
        else
            out.string(file.language);
        if (stats) {
            out.key("symbol_count");
            out.number(static_cast<std::uint64_t>(file.symbol_count));
        }
        out.end_object();
    };
    with_file_hits(index, args, [&](const auto& hits) { write_page(out, "files", hits, args, record); });
}

// Calls `use` with the symbols a search_symbols call pages through, and returns what it returns.
template <class Use>
auto with_symbol_hits(const Index& index, const Args& args, Use use) {
    const std::string query = args.text("query");
    const std::string kind = args.text("kind");
    const bool everything = !query.empty() && query.find_first_not_of('%') == std::string::npos;
    if (everything) {
        if (kind.empty()) return use(Every{index.symbols.size()});
        return use(index.symbols_of_kind(kind));
    }
    std::vector<std::size_t> hits;
    if (query.find('%') == std::string::npos) {
        for (std::size_t id : index.symbols_named(query))
            if (kind.empty() || index.symbols[id].kind == kind) hits.push_back(id);
    } else if (kind.empty()) {
        for (std::size_t id = 0; id < index.symbols.size(); ++id)
            if (detail::name_match(query, index.symbols[id].name)) hits.push_back(id);
    } else {
        for (std::size_t id : index.symbols_of_kind(kind))
            if (detail::name_match(query, index.symbols[id].name)) hits.push_back(id);
    }
    // Passed as a span, the same type symbols_of_kind() returns, so every branch calls `use` with
    // the same argument type.
    return use(std::span<const std::size_t>(hits));
}

Value search_symbols(const Context& c, const Args& args) {
    const Index& index = c.index;
    auto record = [&](std::size_t id) { return symbol_record(index, id); };
    return with_symbol_hits(index, args, [&](const auto& hits) { return page("symbols", hits, args, record); });
}

void write_search_symbols(EmbeddedJsonWriter& out, const Context& c, const Args& args) {
    const Index& index = c.index;
    with_symbol_hits(index, args, [&](const auto& hits) {
        write_page(out, "symbols", hits, args, [&](std::size_t id) { write_symbol_record(out, index, id); });
    });
}

// Not paged: answers the file's symbols in line order. An empty kinds list keeps every kind, and
// private symbols stay unless include_private is false (it defaults to true).
Value get_file_symbols(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string path = args.text("path");
    const std::size_t file = file_of(index, path);
    const auto kinds = args.texts("kinds");
    const bool include_private = args.flag("include_private");
    Value symbols = Value::array();
    for (std::size_t id : index.file_symbols[file]) {
        const SymbolRecord& symbol = index.symbols[id];
        if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), symbol.kind) == kinds.end()) continue;
        if (symbol.is_private && !include_private) continue;
        symbols.push_back(symbol_record(index, id));
    }
    return {{"path", path}, {"symbols", std::move(symbols)}};
}

Value get_components(const Context& c, const Args&) {
    Value components = Value::array();
    for (const Component& component : c.index.components)
        components.push_back({{"name", component.name},
                              {"path", component.path},
                              {"file_count", component.file_count},
                              {"symbol_count", component.symbol_count}});
    return {{"components", std::move(components)}};
}

// The component filter keeps only edges leaving that component; edges coming into it are left out.
Value get_dependencies(const Context& c, const Args& args) {
    const Index& index = c.index;
    std::optional<std::size_t> only;
    if (args.has("component")) only = component_of(index, args.text("component"));
    Value dependencies = Value::array();
    for (const Dependency& d : component_dependencies(index))
        if (!only || d.from == *only)
            dependencies.push_back(
                {{"from", index.components[d.from].name}, {"to", index.components[d.to].name}, {"weight", d.weight}});
    return {{"dependencies", std::move(dependencies)}};
}

// An endpoint without "kind" reads as null, which never equals a text, so it is dropped when a
// kind is asked for. Matching records are answered as written.
Value get_api_endpoints(const Context& c, const Args& args) {
    const auto& endpoints = c.index.endpoints;
    const std::string kind = args.text("kind");
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        if (kind.empty() || endpoints[i].value("kind", Value()) == kind) hits.push_back(i);
    return page("endpoints", hits, args, [&](std::size_t i) { return endpoints[i]; });
}

// Follows only "call" references, up to `depth` levels (2 by default). Each caller appears once,
// at its smallest depth, with the line of the reference that first reached it. Example: if A calls
// the target and B calls A, then A has depth 1 and B depth 2.
Value get_callers(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::size_t target = symbol_of(index, args.text("fqn"));
    struct Caller {
        std::size_t symbol, reference;
        std::int64_t depth;
    };
    std::vector<Caller> callers;
    walk(
        target, args.at_least("depth", 1),
        [&](std::size_t node, auto reach) {
            for (std::size_t r : index.references_to[node])
                if (index.references[r].kind == "call") reach(index.references[r].from, r);
        },
        [&](std::size_t node, std::int64_t depth, std::size_t via) {
            callers.push_back({node, via, depth});
        });
    return page("callers", callers, args, [&](const Caller& caller) {
        Value record = symbol_record(index, caller.symbol);
        record["line"] = index.references[caller.reference].line;
        record["depth"] = caller.depth;
        return record;
    });
}

// Direct references of every kind, in references_to order. The referring symbol's record gets the
// reference's line, and "kind" is replaced by the reference kind.
Value get_references(const Context& c, const Args& args) {
    const Index& index = c.index;
    const auto references = index.references_to[symbol_of(index, args.text("fqn"))];
    return page("references", references, args, [&](std::size_t r) {
        const Reference& reference = index.references[r];
        Value record = symbol_record(index, reference.from);
        record["line"] = reference.line;
        record["kind"] = reference.kind;
        return record;
    });
}

// Follows references of every kind, breadth-first, up to `depth` levels (3 by default); the target
// itself is not among affected_symbols. affected_files starts with the target's own file and then
// takes each affected symbol's file in discovery order, each once. With include_tests, the tests
// of all those files are listed, each once.
Value analyze_impact(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string fqn = args.text("fqn");
    const std::size_t target = symbol_of(index, fqn);
    const std::int64_t depth = args.at_least("depth", 1);
    Value affected = Value::array();
    Value paths = Value::array();
    std::vector<std::size_t> files;
    std::unordered_set<std::size_t> seen_files;
    auto add_file = [&](std::size_t file) {
        if (!seen_files.insert(file).second) return;
        files.push_back(file);
        paths.push_back(index.files[file].path);
    };
    add_file(index.symbols[target].file);
    walk(
        target, depth,
        [&](std::size_t node, auto reach) {
            for (std::size_t r : index.references_to[node]) reach(index.references[r].from, r);
        },
        [&](std::size_t node, std::int64_t distance, std::size_t) {
            const SymbolRecord& symbol = index.symbols[node];
            affected.push_back({{"name", symbol.name},
                                {"fqn", symbol.fqn},
                                {"file", index.files[symbol.file].path},
                                {"depth", distance}});
            add_file(symbol.file);
        });
    // total_affected counts symbols, not files.
    Value result{{"fqn", fqn}, {"depth", depth}, {"total_affected", affected.size()}, {"affected_symbols", affected}};
    result["affected_files"] = std::move(paths);
    if (args.flag("include_tests")) {
        Value tests = Value::array();
        std::unordered_set<std::size_t> seen_tests;
        for (std::size_t file : files)
            for (std::size_t test : index.tests_of[file])
                if (seen_tests.insert(test).second) tests.push_back(index.files[test].path);
        result["affected_tests"] = std::move(tests);
    }
    return result;
}

// Walks bases for ancestors and derived for descendants, each up to `depth` levels (5 by default).
// "both" fills both lists. `via` is unused here, so the node is passed twice.
Value get_type_hierarchy(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string fqn = args.text("fqn");
    const std::size_t target = symbol_of(index, fqn);
    const std::string direction = args.one_of("direction", {"ancestors", "descendants", "both"});
    const std::int64_t depth = args.at_least("depth", 1);
    auto collect = [&](const Adjacency& edges) {
        Value found = Value::array();
        walk(
            target, depth,
            [&](std::size_t node, auto reach) {
                for (std::size_t other : edges[node]) reach(other, other);
            },
            [&](std::size_t node, std::int64_t distance, std::size_t) {
                Value record = symbol_record(index, node);
                record["depth"] = distance;
                found.push_back(std::move(record));
            });
        return found;
    };
    const SymbolRecord& symbol = index.symbols[target];
    Value result{{"fqn", fqn}, {"name", symbol.name}, {"kind", symbol.kind}};
    if (direction != "descendants") result["ancestors"] = collect(index.bases);
    if (direction != "ancestors") result["descendants"] = collect(index.derived);
    return result;
}

// Direct tests come first, then tests of files that import this one, one import step only. Each
// test appears once, with the relation under which it was first found. Example: a test covering
// both the file and one of its importers is "direct".
Value get_tests_for(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string path = args.text("path");
    const std::size_t file = file_of(index, path);
    Value tests = Value::array();
    std::unordered_set<std::size_t> seen;
    for (std::size_t test : index.tests_of[file])
        if (seen.insert(test).second) tests.push_back({{"path", index.files[test].path}, {"relation", "direct"}});
    if (args.flag("include_indirect"))
        for (std::size_t importer : index.imported_by[file])
            for (std::size_t test : index.tests_of[importer])
                if (seen.insert(test).second)
                    tests.push_back({{"path", index.files[test].path}, {"relation", "indirect"}});
    return {{"path", path}, {"tests", std::move(tests)}};
}

// Answers the code files the given test covers; a path that is not in the index throws
// LookupError.
Value get_code_for_test(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string path = args.text("path");
    Value covers = Value::array();
    for (std::size_t code : index.covered_by[file_of(index, path)]) covers.push_back(index.files[code].path);
    return {{"path", path}, {"covers", std::move(covers)}};
}

// Component cycles come from the derived component dependencies, which never link a component to
// itself, so every component cycle has two members or more. File cycles come straight from
// internal_imports.
Value find_circular_dependencies(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string level = args.one_of("level", {"component", "file"});
    Value found = Value::array();
    auto add = [&](const std::vector<std::size_t>& part, auto name) {
        Value nodes = Value::array();
        for (std::size_t node : part) nodes.push_back(name(node));
        found.push_back({{"nodes", std::move(nodes)}, {"size", part.size()}});
    };
    if (level == "file") {
        for (const auto& part : cycles(index.files.size(), [&](std::size_t f) { return index.internal_imports[f]; }))
            add(part, [&](std::size_t f) { return index.files[f].path; });
    } else {
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        for (const Dependency& d : component_dependencies(index)) edges.emplace_back(d.from, d.to);
        // Keyed by component position, so cycles() can walk the component graph through the same
        // span interface as the file graph.
        const Adjacency graph = Adjacency::build(index.components.size(), edges);
        for (const auto& part : cycles(index.components.size(), [&](std::size_t k) { return graph[k]; }))
            add(part, [&](std::size_t k) { return index.components[k].name; });
    }
    return {{"level", level}, {"cycles", std::move(found)}};
}

// Keeps dead_code's order, filtered by the component of each symbol's file.
Value get_dead_code(const Context& c, const Args& args) {
    const Index& index = c.index;
    std::optional<std::size_t> component;
    if (args.has("component")) component = component_of(index, args.text("component"));
    std::vector<std::size_t> hits;
    for (std::size_t id : index.dead_code)
        if (!component || index.files[index.symbols[id].file].component == *component) hits.push_back(id);
    return page("symbols", hits, args, [&](std::size_t id) { return symbol_record(index, id); });
}

// A change counts when its age is at most the window, so age 30 counts under "30d". Example:
// change_ages [1, 40] give 1 change under "30d" and 2 under "2m" (60 days). Grouped by file, only
// files with a change are kept. Grouped by component, changes and changed files are summed, and
// files without a component are left out. The stable sort ranks by changes, highest first, and
// ties keep index order.
Value get_hotspots(const Context& c, const Args& args) {
    const Index& index = c.index;
    const auto days = detail::window_days(args.text("since"));
    if (!days)
        throw UsageError("'since' must be a number of days, weeks, months or years such as 30d, 2w, 3m or 1y, not '" +
                         args.text("since") + "'");
    const std::string group_by = args.one_of("group_by", {"file", "component"});
    std::vector<std::size_t> changes(index.files.size(), 0);
    for (std::size_t f = 0; f < index.files.size(); ++f)
        for (int age : index.files[f].change_ages) changes[f] += age <= *days ? 1 : 0;

    struct Spot {
        std::size_t item, changes, files;
    };
    std::vector<Spot> spots;
    if (group_by == "file") {
        for (std::size_t f = 0; f < index.files.size(); ++f)
            if (changes[f] > 0) spots.push_back({f, changes[f], 1});
    } else {
        std::vector<Spot> per_component(index.components.size());
        for (std::size_t k = 0; k < per_component.size(); ++k) per_component[k] = {k, 0, 0};
        for (std::size_t f = 0; f < index.files.size(); ++f)
            if (changes[f] > 0 && index.files[f].component != NO_COMPONENT) {
                per_component[index.files[f].component].changes += changes[f];
                ++per_component[index.files[f].component].files;
            }
        for (const Spot& spot : per_component)
            if (spot.changes > 0) spots.push_back(spot);
    }
    std::stable_sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.changes > b.changes; });
    // The two groupings answer records of different shapes: a component record has no path or
    // symbol_count.
    return page("hotspots", spots, args, [&](const Spot& spot) -> Value {
        if (group_by == "component")
            return {{"component", index.components[spot.item].name}, {"changes", spot.changes}, {"files", spot.files}};
        const FileRecord& file = index.files[spot.item];
        return {{"path", file.path},
                {"component", component_name(index, file.component)},
                {"changes", spot.changes},
                {"symbol_count", file.symbol_count}};
    });
}

// Reads every indexed file from disk under the project root on each call. Documentation files are
// skipped unless source_only is false. Paths that would leave the project are skipped silently,
// and files that cannot be opened give no lines. All matches are collected before paging, so
// total_count is exact.
Value search_code(const Context& c, const Args& args) {
    const Index& index = c.index;
    const LineMatcher matches(args.text("query"), args.flag("is_regex"));
    const std::string file_pattern = args.text("file_pattern");
    const bool source_only = args.flag("source_only");
    Value found = Value::array();
    for (const FileRecord& file : index.files) {
        if (source_only && is_documentation(file)) continue;
        if (!file_pattern.empty() && !detail::glob_match(file_pattern, file.path)) continue;
        const auto location = project_file(c.root, file.path);
        if (!location) continue;
        std::ifstream in(*location, std::ios::binary);
        std::string line;
        for (std::int64_t number = 1; std::getline(in, line); ++number) {
            // Dropping a trailing '\r' keeps CRLF endings out of the answered text and out of
            // patterns anchored at the line end.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (matches(line)) found.push_back({{"path", file.path}, {"line", number}, {"text", line}});
        }
    }
    return page("matches", found, args, [](const Value& match) { return match; });
}

// Relationship types are checked before the default is applied, and an empty list means all four.
// "test" covers both directions: tests of this file, and the code it covers when it is itself a
// test. A file that fits several relations is listed once per relation.
Value get_related_files(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string path = args.text("path");
    const std::size_t file = file_of(index, path);
    static const std::vector<std::string> all_types{"test", "imports", "imported_by", "config"};
    std::vector<std::string> types = args.texts("relationship_types");
    for (const std::string& type : types)
        if (std::find(all_types.begin(), all_types.end(), type) == all_types.end())
            throw UsageError("unknown relationship type '" + type + "' (known: test, imports, imported_by, config)");
    if (types.empty()) types = all_types;
    Value related = Value::array();
    auto add = [&](std::size_t other, const std::string& relationship) {
        related.push_back({{"path", index.files[other].path}, {"relationship", relationship}});
    };
    auto wanted = [&](const char* type) { return std::find(types.begin(), types.end(), type) != types.end(); };
    if (wanted("test")) {
        for (std::size_t test : index.tests_of[file]) add(test, "test");
        for (std::size_t code : index.covered_by[file]) add(code, "test");
    }
    if (wanted("imports"))
        for (std::size_t target : index.internal_imports[file]) add(target, "imports");
    if (wanted("imported_by"))
        for (std::size_t importer : index.imported_by[file]) add(importer, "imported_by");
    // For "svc/api/app.py", "svc/settings.yaml" and a top-level "pyproject.toml" qualify, since
    // their folders enclose svc/api; "svc/core/db.ini" does not.
    if (wanted("config")) {
        const std::string_view dir = parent_folder(path);
        for (std::size_t other = 0; other < index.files.size(); ++other)
            if (other != file && is_config_file(index.files[other]) &&
                encloses(parent_folder(index.files[other].path), dir))
                add(other, "config");
    }
    return {{"path", path}, {"related", std::move(related)}};
}

// "imports" is answered as written, module names and repeats included. "imported_by" lists index
// files only.
Value get_file_imports(const Context& c, const Args& args) {
    const Index& index = c.index;
    const std::string path = args.text("path");
    const std::size_t file = file_of(index, path);
    Value importers = Value::array();
    for (std::size_t importer : index.imported_by[file]) importers.push_back(index.files[importer].path);
    return {{"path", path}, {"imports", index.imports[file]}, {"imported_by", std::move(importers)}};
}

using Handler = Value (*)(const Context&, const Args&);
using Writer = void (*)(EmbeddedJsonWriter&, const Context&, const Args&);

struct Tool {
    ToolSignature signature;
    Handler run;
    // Only tools whose answer can be streamed without building it have a writer.
    Writer write = nullptr;  // writes what `run` answers without building it; null: `run` is written
};

// Built once, on first use. Its order is the order tool_signatures() reports. Tools that are not
// paged have "" as their items key.
const std::vector<Tool>& tools() {
    static const std::vector<Tool> table{
        {{"index_status", "", {}}, index_status, write_index_status},
        {paged("list_files", "files",
               {text_arg("pattern"), text_arg("path"), text_arg("component"), bool_arg("include_stats", true)}),
         list_files, write_list_files},
        {paged("search_symbols", "symbols", {required_text("query"), text_arg("kind")}), search_symbols,
         write_search_symbols},
        {{"get_file_symbols", "", {required_text("path"), list_arg("kinds"), bool_arg("include_private", true)}},
         get_file_symbols},
        {{"get_components", "", {}}, get_components},
        {{"get_dependencies", "", {text_arg("component")}}, get_dependencies},
        {paged("get_api_endpoints", "endpoints", {text_arg("kind")}), get_api_endpoints},
        {paged("get_callers", "callers", {required_text("fqn"), int_arg("depth", 2)}), get_callers},
        {paged("get_references", "references", {required_text("fqn")}), get_references},
        {{"analyze_impact", "", {required_text("fqn"), int_arg("depth", 3), bool_arg("include_tests", true)}},
         analyze_impact},
        {{"get_type_hierarchy", "", {required_text("fqn"), text_arg("direction", "both"), int_arg("depth", 5)}},
         get_type_hierarchy},
        {{"get_tests_for", "", {required_text("path"), bool_arg("include_indirect", true)}}, get_tests_for},
        {{"get_code_for_test", "", {required_text("path")}}, get_code_for_test},
        {{"find_circular_dependencies", "", {text_arg("level", "component")}}, find_circular_dependencies},
        {paged("get_dead_code", "symbols", {text_arg("component")}), get_dead_code},
        {paged("get_hotspots", "hotspots", {text_arg("since", "30d"), text_arg("group_by", "file")}), get_hotspots},
        {paged("search_code", "matches",
               {required_text("query"), bool_arg("is_regex", false), text_arg("file_pattern"),
                bool_arg("source_only", true)}),
         search_code},
        {{"get_related_files", "", {required_text("path"), list_arg("relationship_types")}}, get_related_files},
        {{"get_file_imports", "", {required_text("path")}}, get_file_imports},
    };
    return table;
}

const Tool* find(std::string_view name) {
    for (const Tool& tool : tools())
        if (tool.signature.name == name) return &tool;
    return nullptr;
}

// Matches `text` against `pattern` in which `many` stands for any run of characters and `one`
// (when not 0) for any single character. Linear backtracking to the last `many`.
bool wildcard(std::string_view pattern, std::string_view text, char many, char one) {
    // A greedy match that, on a mismatch, goes back to the last `many` and lets it swallow one
    // more character. Example: "a*c" against "abcbc" first stops at the 'b' after "abc", then
    // retries the star until it ends at the final 'c'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == many) {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == text[t] || (one != 0 && pattern[p] == one))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == many) ++p;
    return p == pattern.size();
}

// Keeps empty parts: "a//b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

const std::vector<ToolSignature>& tool_signatures() {
    static const std::vector<ToolSignature> signatures = [] {
        std::vector<ToolSignature> all;
        for (const Tool& tool : tools()) all.push_back(tool.signature);
        return all;
    }();
    return signatures;
}

const ToolSignature* find_tool(std::string_view name) {
    const Tool* tool = find(name);
    return tool == nullptr ? nullptr : &tool->signature;
}

// Converts command-line text into the argument's type. An integer must be the whole text and fit
// in int64; from_chars rejects a leading '+'. A boolean is exactly "true" or "false". A list
// splits at commas and keeps empty items, so "a," gives "a" and "", while empty text gives an
// empty list.
Value parse_argument(const Param& arg, std::string_view text) {
    switch (arg.type) {
        case ArgType::Text:
            return std::string(text);
        case ArgType::Integer: {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size())
                throw UsageError("argument '" + arg.name + "' must be a whole number, not '" + std::string(text) + "'");
            return value;
        }
        case ArgType::Boolean:
            if (text == "true") return true;
            if (text == "false") return false;
            throw UsageError("argument '" + arg.name + "' must be true or false, not '" + std::string(text) + "'");
        case ArgType::TextList: {
            Value items = Value::array();
            if (!text.empty())
                for (std::string_view item : split(text, ',')) items.push_back(std::string(item));
            return items;
        }
    }
    return nullptr;
}

// Args is built before the handler runs, so usage errors surface before any index lookup.
Value run_tool(const Index& index, const std::filesystem::path& root, std::string_view name, const Value& arguments) {
    const Tool* tool = find(name);
    if (tool == nullptr) throw UsageError("unknown tool '" + std::string(name) + "'");
    return tool->run(Context{index, root}, Args(tool->signature, arguments));
}

// Streams through the tool's writer when it has one; otherwise it builds the answer with run and
// writes the resulting Value.
void write_answer(EmbeddedJsonWriter& out, const Index& index, const std::filesystem::path& root, std::string_view name,
                  const Value& arguments) {
    const Tool* tool = find(name);
    if (tool == nullptr) throw UsageError("unknown tool '" + std::string(name) + "'");
    const Context context{index, root};
    const Args args(tool->signature, arguments);
    if (tool->write != nullptr)
        tool->write(out, context, args);
    else
        out.value(tool->run(context, args));
}

// ensure_ascii is off, so non-ASCII text stays as UTF-8. Invalid UTF-8 is replaced rather than
// failing the dump.
std::string answer_text(const Value& answer, int indent) {
    return answer.dump(indent, ' ', false, Value::error_handler_t::replace);
}

namespace detail {

bool glob_match(std::string_view pattern, std::string_view path) {
    const auto want = split(pattern, '/');
    const auto have = split(path, '/');
    // reach[j]: the first i pattern segments can match the first j path segments.
    std::vector<bool> reach(have.size() + 1, false);
    reach[0] = true;
    for (std::string_view part : want) {
        std::vector<bool> next(have.size() + 1, false);
        if (part == "**") {
            bool any = false;
            // Any path prefix reached so far stays reachable, since "**" may consume any number of
            // further segments.
            for (std::size_t j = 0; j <= have.size(); ++j) next[j] = any = any || reach[j];
        } else {
            // next[0] stays false: a plain segment consumes exactly one path segment.
            for (std::size_t j = 0; j < have.size(); ++j) next[j + 1] = reach[j] && wildcard(part, have[j], '*', '?');
        }
        reach = std::move(next);
    }
    return reach[have.size()];
}

// '%' is the only wildcard, so every other character, '_' included, matches itself; "get%" matches
// "get_user".
bool name_match(std::string_view pattern, std::string_view name) { return wildcard(pattern, name, '%', 0); }

// A count followed by one unit letter: "2w" gives 14, "3m" gives 90 and "1y" gives 365. Text
// shorter than two characters, a sign, or any other unit is rejected. Capping the count at 100000
// keeps count * 365 within int.
std::optional<int> window_days(std::string_view since) {
    if (since.size() < 2) return std::nullopt;
    int count = 0;
    const auto [end, error] = std::from_chars(since.data(), since.data() + since.size() - 1, count);
    if (error != std::errc() || end != since.data() + since.size() - 1 || count < 0 || count > 100000)
        return std::nullopt;
    switch (since.back()) {
        case 'd':
            return count;
        case 'w':
            return count * 7;
        case 'm':
            return count * 30;
        case 'y':
            return count * 365;
        default:
            return std::nullopt;
    }
}

}  // namespace detail

}  // namespace codmap_tool
