/*
 * Reads a JSON index document into an Index in one streaming pass, then links its records.
 * Index::Reader receives nlohmann SAX events and hands each map item of a top-level collection to
 * Index::Builder field by field. Every other value goes into a small `rest` document. The builder
 * checks each record as it ends and keeps cross-record names as written. finish() resolves them in
 * a fixed order: components must exist before symbols are counted into them, and the fqn map must
 * exist before references, inheritance and dead code name symbols. Links become Adjacency tables,
 * which are per-key runs in one flat array.
 */
#include "codmap_index.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <numeric>
#include <unordered_set>

namespace codmap_tool {

namespace {

// Where a record stands in the document; made into text only for an error message.
struct Place {
    std::string_view collection;
    std::size_t position = 0;
    // Renders as "symbols[3]" for a record, or as the bare collection name when position is
    // NOT_A_RECORD, as it is for TOP.
    std::string text() const {
        return position == NOT_A_RECORD ? std::string(collection)
                                        : std::string(collection) + "[" + std::to_string(position) + "]";
    }
    static constexpr std::size_t NOT_A_RECORD = static_cast<std::size_t>(-1);
};

const Place TOP{"index", Place::NOT_A_RECORD};

[[noreturn]] void fail(const Place& place, const std::string& problem) {
    throw IndexError(place.text() + ": " + problem);
}

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }
[[noreturn]] void missing(const Place& place, std::string_view key) { fail(place, in_quotes(key) + " is missing"); }
[[noreturn]] void not_text(const Place& place, std::string_view key) {
    fail(place, in_quotes(key) + " must be a non-empty text");
}
[[noreturn]] void not_integer(const Place& place, std::string_view key) {
    fail(place, in_quotes(key) + " must be a whole number");
}

// A null member counts as absent, so every reader below treats `"x": null` like a missing key.
const Value* member(const Value& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

// A required field must be present, a string and non-empty. An optional field may be absent
// (giving "") or empty, but when present it must still be a string.
std::string text(const Value& record, const char* key, const Place& place, bool required = true) {
    const Value* value = member(record, key);
    if (value == nullptr) {
        if (required) missing(place, key);
        return {};
    }
    if (!value->is_string() || (required && value->get_ref<const std::string&>().empty())) not_text(place, key);
    return value->get<std::string>();
}

std::int64_t integer(const Value& record, const char* key, const Place& place) {
    const Value* value = member(record, key);
    if (value == nullptr) return 0;
    if (!value->is_number_integer()) not_integer(place, key);
    return value->get<std::int64_t>();
}

const Value& list(const Value& record, const char* key, const Place& place) {
    // An absent list reads as this shared empty array, so callers can loop over the result without
    // a check.
    static const Value empty = Value::array();
    const Value* value = member(record, key);
    if (value == nullptr) return empty;
    if (!value->is_array()) fail(place, in_quotes(key) + " must be a list");
    return *value;
}

std::vector<std::string> texts(const Value& record, const char* key, const Place& place) {
    std::vector<std::string> out;
    for (const Value& item : list(record, key, place)) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty())
            fail(place, in_quotes(key) + " must hold non-empty texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Folder paths are compared without a trailing "/".
std::string folder(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // "src/app//" gives "src/app", and "/" or a missing path gives "". That empty folder is the
    // last one read_components tries for every file.
    return path;
}

// The top-level lists whose items are records; "dead_code" holds plain fqns.
constexpr std::string_view COLLECTIONS[] = {"files",       "symbols", "components", "references",
                                            "inheritance", "tests",   "imports",    "endpoints"};

// dead_code is not listed, so its list of fqns stays in the `rest` document and reaches
// read_dead_code through finish().
bool is_collection(std::string_view key) {
    return std::find(std::begin(COLLECTIONS), std::end(COLLECTIONS), key) != std::end(COLLECTIONS);
}

}  // namespace

// Gives everything before the last "/". "src/a/b.cpp" gives "src/a", and a path with no "/" gives
// "", so repeated calls end at the empty root folder.
std::string_view parent_folder(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Builds the table by counting sort. start_[k + 1] first counts the edges of key k, the running
// sum turns those counts into offsets, and each edge is then written at its key's next free slot.
// Example: keys 3 with edges (0,a), (2,b), (0,c) give counts [0,2,0,1], offsets [0,2,2,3] and
// items [a,c,b], so key 0 holds a then c and key 1 holds nothing. Values keep their input order
// within a key, and every edge.first must be below keys.
Adjacency Adjacency::build(std::size_t keys, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
    Adjacency adjacency;
    adjacency.start_.assign(keys + 1, 0);
    for (const auto& edge : edges) ++adjacency.start_[edge.first + 1];
    std::partial_sum(adjacency.start_.begin(), adjacency.start_.end(), adjacency.start_.begin());
    adjacency.items_.resize(edges.size());
    // One write cursor per key, each starting at that key's offset.
    std::vector<std::size_t> next(adjacency.start_.begin(), adjacency.start_.end() - 1);
    for (const auto& edge : edges) adjacency.items_[next[edge.first]++] = edge.second;
    return adjacency;
}

std::span<const std::size_t> Adjacency::operator[](std::size_t key) const {
    // A key past the table gives an empty span. This includes any key of a default-constructed
    // table, whose start_ is empty.
    if (key + 1 >= start_.size()) return {};
    return {items_.data() + start_[key], start_[key + 1] - start_[key]};
}

// Fills an Index from the document. Records arrive one at a time while the document is read and
// are checked then; references between records are resolved once everything has been read.
// Symbols, by far the most numerous records, are filled field by field without an interim map.
class Index::Builder {
public:
    // A new collection name restarts the position at 0, and otherwise the position counts up, so
    // place_ gives the record's index in its list for error messages. place_.collection views
    // collection_, so it is set again after collection_ changes.
    void begin_record(const std::string& collection) {
        if (collection != place_.collection) {
            collection_ = collection;
            place_ = {collection_, 0};
        } else {
            ++place_.position;
        }
        // Symbols are written straight into a SymbolRecord, with a bitmask of the text fields
        // seen. Every other collection gathers its fields into a map for add().
        if (collection_ == "symbols") {
            symbol_ = SymbolRecord{};
            symbol_path_.clear();
            seen_ = 0;
        } else {
            record_ = Value::object();
        }
    }

    void text_field(const std::string& key, std::string value) {
        if (collection_ != "symbols") {
            record_[key] = std::move(value);
            return;
        }
        // For symbols only the five known text keys are kept, and others are dropped. A text
        // "line" is an error because line must be a number, and empty texts are refused except for
        // visibility.
        const int bit = symbol_text_bit(key);
        if (key == "line") not_integer(place_, key);
        if (bit == 0) return;
        if (value.empty() && bit != VISIBILITY) not_text(place_, key);
        seen_ |= bit;
        switch (bit) {
            case NAME:
                symbol_.name = std::move(value);
                break;
            case FQN:
                symbol_.fqn = std::move(value);
                break;
            case FILE:
                symbol_path_ = std::move(value);
                break;
            case KIND:
                symbol_.kind = std::move(value);
                break;
            // Only VISIBILITY reaches here: any text other than exactly "private" leaves the
            // symbol non-private.
            default:
                symbol_.is_private = value == "private";
        }
    }

    void field(const std::string& key, Value value) {
        if (collection_ != "symbols") {
            record_[key] = std::move(value);
            return;
        }
        if (value.is_null()) return;  // same as absent
        // For a symbol's non-text values, "line" must be a whole number. One of the five text keys
        // holding a number, boolean, list or map is an error, and any other key is ignored.
        if (key == "line") {
            if (!value.is_number_integer()) not_integer(place_, key);
            symbol_.line = value.get<std::int64_t>();
        } else if (symbol_text_bit(key) != 0) {
            not_text(place_, key);
        }
    }

    // Symbols are checked and stored by end_symbol, and any other record goes through add() with
    // its gathered map.
    void end_record() {
        if (collection_ == "symbols")
            end_symbol();
        else
            add(record_);
    }

    // Called once after the whole document has streamed, with `rest`: everything that was not a
    // collection record. Each collection list left there must be empty, because the reader takes
    // out every map item and anything remaining is some other kind of value. The steps below
    // depend on their order: file_named needs index_files, symbol counts need components, and
    // symbol_named needs index_symbols.
    Index finish(const Value& rest) {
        if (!rest.is_object()) throw IndexError("the index must be a JSON object");
        for (std::string_view key : COLLECTIONS) {
            const Value* value = member(rest, std::string(key).c_str());
            if (value == nullptr) continue;
            if (!value->is_array()) throw IndexError(in_quotes(key) + " must be a list");
            if (!value->empty()) throw IndexError(in_quotes(key) + " must hold maps only");  // records were taken out
        }
        // status and health are optional, but when present they must be non-empty texts.
        if (member(rest, "status") != nullptr) index_.status = text(rest, "status", TOP);
        if (member(rest, "health") != nullptr) index_.health = text(rest, "health", TOP);

        index_files();
        read_components();
        index_symbols();
        read_references();
        read_inheritance();
        read_tests();
        read_imports();
        read_dead_code(list(rest, "dead_code", TOP));
        return std::move(index_);
    }

private:
    // One bit per symbol text field, collected in seen_ so that end_symbol can tell which fields
    // were given.
    enum : int { NAME = 1, FQN = 2, FILE = 4, KIND = 8, VISIBILITY = 16 };

    static int symbol_text_bit(std::string_view key) {
        if (key == "name") return NAME;
        if (key == "fqn") return FQN;
        if (key == "file") return FILE;
        if (key == "kind") return KIND;
        if (key == "visibility") return VISIBILITY;
        return 0;
    }

    void end_symbol() {
        // All fields but visibility are required, and the first missing one is reported.
        for (auto [bit, key] :
             {std::pair(NAME, "name"), std::pair(FQN, "fqn"), std::pair(FILE, "file"), std::pair(KIND, "kind")})
            if ((seen_ & bit) == 0) missing(place_, key);
        // When the file was already read, the symbol resolves at once. Otherwise the symbol's
        // index and path wait in unresolved_ until index_symbols, when all files are known. For a
        // repeated path, paths_ keeps the first index; index_files refuses such repeats later.
        if (auto known = paths_.find(symbol_path_); known != paths_.end())
            symbol_.file = known->second;
        else
            unresolved_.emplace_back(index_.symbols.size(), symbol_path_);
        index_.symbols.push_back(std::move(symbol_));
    }

    struct Link {  // two names as written, resolved later
        std::pair<std::string, std::string> ends;
        std::string kind;
        std::int64_t line;
        std::size_t position;
    };
    struct Group {  // a file and a list of names as written
        std::string file;
        std::vector<std::string> items;
        std::size_t position;
    };

    void add(const Value& record) {
        const Place& place = place_;
        const std::size_t position = place.position;
        if (collection_ == "files") {
            FileRecord file;
            file.path = text(record, "path", place);
            file.language = text(record, "language", place, false);
            // Change ages must be whole numbers of days from 0 up. Larger values are clamped to
            // 2^30 to fit an int, so 5000000000 is kept as 1073741824.
            for (const Value& age : list(record, "change_ages", place)) {
                if (!age.is_number_integer() || age.get<std::int64_t>() < 0)
                    fail(place, "\"change_ages\" must hold whole numbers of days");
                file.change_ages.push_back(static_cast<int>(std::min<std::int64_t>(age.get<std::int64_t>(), 1 << 30)));
            }
            // Noted for end_symbol, so a symbol that comes after its file resolves immediately.
            paths_.emplace(file.path, index_.files.size());
            index_.files.push_back(std::move(file));
        } else if (collection_ == "components") {
            // Components are checked in read_components, once all of them are known. Endpoints are
            // kept as read, without checks.
            components_.push_back(record);
        } else if (collection_ == "endpoints") {
            index_.endpoints.push_back(record);
        } else if (collection_ == "references") {
            // An absent or empty kind makes a "call" reference.
            std::string kind = text(record, "kind", place, false);
            references_.push_back({{text(record, "from", place), text(record, "to", place)},
                                   kind.empty() ? "call" : std::move(kind),
                                   integer(record, "line", place),
                                   position});
        } else if (collection_ == "inheritance") {
            inheritance_.push_back({{text(record, "type", place), text(record, "base", place)}, "", 0, position});
        } else if (collection_ == "tests") {
            // A tests record names one test file and the files it covers. An imports record names
            // one file and what it imports. Both are resolved only after reading.
            tests_.push_back({text(record, "test", place), texts(record, "covers", place), position});
        } else if (collection_ == "imports") {
            imports_.push_back({text(record, "file", place), texts(record, "imports", place), position});
        }
    }

    // These lookups work only after index_files and index_symbols have filled the maps. An unknown
    // name fails with the place of the record that wrote it.
    std::size_t file_named(const std::string& path, const Place& place) {
        auto found = index_.find_file(path);
        if (!found) fail(place, "unknown file " + in_quotes(path));
        return *found;
    }

    std::size_t symbol_named(const std::string& fqn, const Place& place) {
        auto found = index_.find_symbol(fqn);
        if (!found) fail(place, "unknown symbol " + in_quotes(fqn));
        return *found;
    }

    void index_files() {
        index_.file_by_path_.reserve(index_.files.size());
        // Of two equal paths, the second is reported, at its own position.
        for (std::size_t i = 0; i < index_.files.size(); ++i)
            if (!index_.file_by_path_.emplace(index_.files[i].path, i).second)
                fail({"files", i}, "duplicate path " + in_quotes(index_.files[i].path));
    }

    // Each file belongs to the component whose folder is its nearest enclosing one.
    void read_components() {
        // Maps each trimmed folder to its component index, so two components cannot share a folder
        // even when written as "src" and "src/".
        std::unordered_map<std::string, std::size_t> by_folder;
        for (std::size_t i = 0; i < components_.size(); ++i) {
            const Place place{"components", i};
            Component component{text(components_[i], "name", place),
                                folder(text(components_[i], "path", place, false))};
            if (!by_folder.emplace(component.path, i).second)
                fail(place, "another component already has the folder " + in_quotes(component.path));
            index_.components.push_back(std::move(component));
        }
        // Names are checked in a second pass, and a clash reports the later component.
        for (std::size_t i = 0; i < index_.components.size(); ++i)
            if (!index_.component_by_name_.emplace(index_.components[i].name, i).second)
                fail({"components", i}, "duplicate component " + in_quotes(index_.components[i].name));
        if (by_folder.empty()) return;
        // Walks up from the file's own folder to the root "" and stops at the first component
        // folder found. With components at "src" and "src/app", "src/app/x/y.cpp" goes to
        // "src/app" and "src/lib.cpp" goes to "src". A file whose folder chain meets no component
        // keeps its default component and adds to no file_count.
        for (FileRecord& file : index_.files) {
            std::string_view dir = parent_folder(file.path);
            while (true) {
                if (auto it = by_folder.find(std::string(dir)); it != by_folder.end()) {
                    file.component = it->second;
                    ++index_.components[it->second].file_count;
                    break;
                }
                if (dir.empty()) break;
                dir = parent_folder(dir);
            }
        }
    }

    // Runs after index_files and read_components. Each symbol is counted in its file and in that
    // file's component.
    void index_symbols() {
        // Symbols read before their file was.
        for (auto& [symbol, path] : unresolved_) index_.symbols[symbol].file = file_named(path, {"symbols", symbol});
        // The reading-time lookups are no longer needed, and assigning empty values releases them.
        unresolved_ = {};
        paths_ = {};
        auto& symbols = index_.symbols;
        index_.symbol_by_fqn_.reserve(symbols.size());
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        edges.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const SymbolRecord& symbol = symbols[i];
            FileRecord& owner = index_.files[symbol.file];
            ++owner.symbol_count;
            if (owner.component != NO_COMPONENT) ++index_.components[owner.component].symbol_count;
            // A repeated fqn fails at its later position, and the first one keeps index i.
            if (!index_.symbol_by_fqn_.emplace(symbol.fqn, i).second)
                fail({"symbols", i}, "duplicate fqn " + in_quotes(symbol.fqn));
            // Kind lists hold symbol indices in document order.
            index_.symbols_by_kind_[symbol.kind].push_back(i);
            edges.emplace_back(symbol.file, i);
        }
        // file_symbols maps each file index to its symbols, which sort_each then orders by line.
        index_.file_symbols = Adjacency::build(index_.files.size(), edges);
        index_.file_symbols.sort_each([&](std::size_t a, std::size_t b) { return symbols[a].line < symbols[b].line; });
    }

    // Resolves both ends by fqn and builds references_to. For each target symbol it holds the
    // indices into index_.references of the references pointing at it, in document order. Example:
    // references A→B then C→B give references_to[B] = {0, 1}.
    void read_references() {
        std::vector<std::pair<std::size_t, std::size_t>> edges;
        index_.references.reserve(references_.size());
        for (Link& link : references_) {
            const Place place{"references", link.position};
            Reference reference{symbol_named(link.ends.first, place), symbol_named(link.ends.second, place),
                                std::move(link.kind), link.line};
            edges.emplace_back(reference.to, index_.references.size());
            index_.references.push_back(std::move(reference));
        }
        references_ = {};
        index_.references_to = Adjacency::build(index_.symbols.size(), edges);
    }

    // Each type–base pair is stored both ways: bases lists a type's bases, and derived lists a
    // base's derived types.
    void read_inheritance() {
        std::vector<std::pair<std::size_t, std::size_t>> up, down;
        for (const Link& link : inheritance_) {
            const Place place{"inheritance", link.position};
            const std::size_t type = symbol_named(link.ends.first, place);
            const std::size_t base = symbol_named(link.ends.second, place);
            up.emplace_back(type, base);
            down.emplace_back(base, type);
        }
        index_.bases = Adjacency::build(index_.symbols.size(), up);
        index_.derived = Adjacency::build(index_.symbols.size(), down);
    }

    // The test file and every covered file must all be files of the index. tests_of maps a code
    // file to the test files that cover it, and covered_by maps a test file to the files it
    // covers.
    void read_tests() {
        std::vector<std::pair<std::size_t, std::size_t>> tests_of, covered_by;
        for (const Group& group : tests_) {
            const Place place{"tests", group.position};
            const std::size_t test = file_named(group.file, place);
            for (const std::string& path : group.items) {
                const std::size_t code = file_named(path, place);
                tests_of.emplace_back(code, test);
                covered_by.emplace_back(test, code);
            }
        }
        index_.tests_of = Adjacency::build(index_.files.size(), tests_of);
        index_.covered_by = Adjacency::build(index_.files.size(), covered_by);
    }

    // Imports name files of the index (internal: the edges of the import graph) or anything else.
    void read_imports() {
        // imports keeps each name as written for every file, internal or not. Only names that are
        // files of the index also become graph edges.
        index_.imports.resize(index_.files.size());
        std::vector<std::pair<std::size_t, std::size_t>> out, in;
        for (Group& group : imports_) {
            const std::size_t file = file_named(group.file, {"imports", group.position});
            // Counted per record, so a file listed twice in one imports record gives one edge in
            // each direction.
            std::unordered_set<std::size_t> seen;
            for (const std::string& target : group.items) {
                auto internal = index_.find_file(target);
                if (internal && seen.insert(*internal).second) {
                    out.emplace_back(file, *internal);
                    in.emplace_back(*internal, file);
                }
            }
            // The names are moved only after the loop above has looked them up. Records for the
            // same file append in order.
            auto& imports = index_.imports[file];
            imports.insert(imports.end(), std::make_move_iterator(group.items.begin()),
                           std::make_move_iterator(group.items.end()));
        }
        imports_ = {};
        index_.internal_imports = Adjacency::build(index_.files.size(), out);
        index_.imported_by = Adjacency::build(index_.files.size(), in);
    }

    // dead_code items must be fqn strings of known symbols. Repeats are dropped, and the order of
    // first appearance is kept.
    void read_dead_code(const Value& records) {
        std::unordered_set<std::size_t> seen;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Place place{"dead_code", i};
            if (!records[i].is_string()) fail(place, "must be a symbol fqn");
            const std::size_t symbol = symbol_named(records[i].get<std::string>(), place);
            if (seen.insert(symbol).second) index_.dead_code.push_back(symbol);
        }
    }

    Index index_;
    std::string collection_;
    // Position of the current record; its collection views collection_.
    Place place_;
    // Fields of the non-symbol record being read.
    Value record_;
    SymbolRecord symbol_;
    std::string symbol_path_;
    // Bits of the text fields seen in the current symbol.
    int seen_ = 0;
    std::unordered_map<std::string, std::size_t> paths_;  // files read so far
    // Symbols whose file had not been read yet: the symbol index and the path as written.
    std::vector<std::pair<std::size_t, std::string>> unresolved_;
    std::vector<Value> components_;
    std::vector<Link> references_;
    std::vector<Link> inheritance_;
    std::vector<Group> tests_;
    std::vector<Group> imports_;
};

namespace {

// Builds a value from parser events (a stack of the containers still open).
class Tree {
public:
    // The whole value built. A value placed while nothing is open replaces it.
    Value root;
    std::string key;  // the key of the next member of the innermost open map

    void put(Value value) { place(std::move(value)); }
    void open(Value container) { open_.push_back(place(std::move(container))); }
    void close() { open_.pop_back(); }
    bool complete() const { return open_.empty(); }

private:
    // New values go only into the innermost open container. The pointers in open_ to outer
    // containers therefore stay valid, even when a push_back moves that container's earlier,
    // closed children. In a map the value goes under `key`, which the reader sets from the key
    // event just before.
    Value* place(Value value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Value& slot = parent[key];
        slot = std::move(value);
        return &slot;
    }
    std::vector<Value*> open_;
};

}  // namespace

// Streams the document: the records of the top-level collections go to the builder, field by
// field; everything else becomes a small document of its own (`rest`).
class Index::Reader final : public nlohmann::json_sax<Value> {
public:
    explicit Reader(Builder& builder) : builder_(builder) {}

    const Value& rest() const { return rest_.root; }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool binary(binary_t& value) override { return scalar(Value::binary(std::move(value))); }
    // A string that is a direct field of a record goes to the builder under the last key. Any
    // other string goes to the tree now being built.
    bool string(string_t& value) override {
        if (record_field())
            builder_.text_field(field_, std::move(value));
        else
            tree().put(std::move(value));
        return true;
    }

    // Keys at depth 1 name top-level members. Remembering them lets start_array tell whether a
    // list is a collection, and lets begin_record know which collection a record belongs to.
    bool key(string_t& key) override {
        if (depth_ == 1) top_key_ = key;
        if (record_field())
            field_ = std::move(key);
        else
            tree().key = std::move(key);
        return true;
    }

    // A map directly inside a collection list is a record. It goes to the builder and is added to
    // no tree, so the list left in `rest` holds only the non-map items that finish() refuses.
    bool start_object(std::size_t) override {
        if (in_list_ && depth_ == 2) {
            builder_.begin_record(top_key_);
            in_record_ = true;
            ++depth_;
            return true;
        }
        return open(Value::object());
    }
    // Ends a record at depth 3; a nested map inside a record closes through close() instead.
    bool end_object() override {
        if (in_record_ && depth_ == 3) {
            builder_.end_record();
            in_record_ = false;
            --depth_;
            return true;
        }
        return close();
    }
    // At depth 1 the array is a top-level member. It opens in `rest` even when it is a collection,
    // so that finish() can check what stayed in it.
    bool start_array(std::size_t) override {
        if (depth_ == 1) in_list_ = is_collection(top_key_);
        return open(Value::array());
    }
    // close() first brings the depth back to 1 for a top-level list, which is when the collection
    // ends.
    bool end_array() override {
        close();
        if (depth_ == 1) in_list_ = false;
        return true;
    }

    // Throwing here means sax_parse never returns a failure, and every syntax error reaches the
    // caller as an IndexError carrying nlohmann's message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        throw IndexError(std::string("not valid JSON: ") + error.what());
    }

private:
    // True only for values placed directly in a record; values deeper inside a nested list or map
    // go to nested_.
    bool record_field() const { return in_record_ && depth_ == 3; }
    // nested_ collects lists and maps inside a record, and rest_ collects everything outside the
    // collections.
    Tree& tree() { return in_record_ ? nested_ : rest_; }

    bool scalar(Value value) {
        if (record_field())
            builder_.field(field_, std::move(value));
        else
            tree().put(std::move(value));
        return true;
    }
    bool open(Value container) {
        tree().open(std::move(container));
        ++depth_;
        return true;
    }
    // Closing a container that sat directly in a record brings the depth back to 3, and the
    // finished value is handed over as that field.
    bool close() {
        tree().close();
        --depth_;
        if (record_field()) builder_.field(field_, std::move(nested_.root));  // a list or map inside a record
        return true;
    }

    Builder& builder_;
    Tree rest_, nested_;
    int depth_ = 0;  // containers open: 1 inside the document, 2 inside a collection, 3 inside a record
    bool in_list_ = false;
    bool in_record_ = false;
    std::string top_key_, field_;
};

// Records are checked while streaming, so a bad record can fail before a later syntax error is
// found. Links are resolved only in finish().
Index Index::parse(std::string_view text) {
    Builder builder;
    Reader reader(builder);
    Value::sax_parse(text.begin(), text.end(), &reader);
    return builder.finish(reader.rest());
}

Index Index::load(const std::filesystem::path& file) {
    // Opening at the end lets tellg give the size, and seekg(0) returns to the start for a single
    // read of the whole file.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw IndexError("cannot read index " + file.string());
    const auto size = static_cast<std::size_t>(in.tellg());
    const auto content = std::make_unique_for_overwrite<char[]>(size);  // large: left uninitialised
    in.seekg(0);
    if (!in.read(content.get(), static_cast<std::streamsize>(size)))
        throw IndexError("cannot read index " + file.string());
    try {
        return parse(std::string_view(content.get(), size));
    } catch (const IndexError& error) {
        throw IndexError("invalid index " + file.string() + ": " + error.what());
    }
}

std::optional<std::size_t> Index::find_file(std::string_view path) const {
    auto it = file_by_path_.find(path);
    return it == file_by_path_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::size_t> Index::find_symbol(std::string_view fqn) const {
    auto it = symbol_by_fqn_.find(fqn);
    return it == symbol_by_fqn_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::size_t> Index::find_component(std::string_view name) const {
    auto it = component_by_name_.find(name);
    return it == component_by_name_.end() ? std::nullopt : std::optional(it->second);
}

std::span<const std::size_t> Index::symbols_of_kind(std::string_view kind) const {
    auto it = symbols_by_kind_.find(kind);
    return it == symbols_by_kind_.end() ? std::span<const std::size_t>() : std::span(it->second);
}

// The name map is built on the first call from the symbols present at that time, and every later
// call reuses it.
std::span<const std::size_t> Index::symbols_named(std::string_view name) const {
    if (!names_indexed_) {
        for (std::size_t i = 0; i < symbols.size(); ++i) symbols_by_name_[symbols[i].name].push_back(i);
        names_indexed_ = true;
    }
    auto it = symbols_by_name_.find(name);
    return it == symbols_by_name_.end() ? std::span<const std::size_t>() : std::span(it->second);
}

}  // namespace codmap_tool
