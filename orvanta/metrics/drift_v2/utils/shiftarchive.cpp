// The drift archive: create_archive writes a drift data set as one gzip-compressed GNU tar file (JSON members for
// the summary, versions, operations, data-quality issues, controls and meta model, a pickle for the model object),
// load_archive reads it back through DriftDataSet.from_dict, get_logging_params turns drift objects into
// structured-log fields.
//
// A write builds every member in memory first and checks the lot against the reading limits (a value JSON cannot
// hold, or an archive the reader would refuse, fails before any file or folder exists), writes a temporary file
// beside the target and renames it over the target, so an old archive is never truncated and a half-written one
// never takes its place.
//
// A read trusts nothing the file says. Every tar header is checked before tarfile acts on it (a member must be a
// regular file, a name record at most kMaxNameBytes, a member at most MAX_ARCHIVE_MEMBER_BYTES), and the loop over
// the members stops at MAX_ARCHIVE_MEMBERS members or MAX_ARCHIVE_BYTES declared in all, so a small file cannot make
// the reader decompress or hold gigabytes. The three limits are module attributes, read at every load and every
// write, each refused unless it is an integer or a finite float; a baseline archive of the drift demo holds 9
// members and 6 KB, roughly 3 members and 1 KB per column.
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "interop/arguments.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kSettings = "configuration.drift_v2.metrics_configuration.";
constexpr const char *kDataSetModule = "orvanta.metrics.drift_v2.entity.dataset.data_set";

// Reading limits (module attributes of the same names hold the values in force). Each leaves a wide margin over real
// data sets: 20,000 members is a production archive of some 6,000 columns.
constexpr long long kMaxArchiveMembers = 20000;
constexpr long long kMaxArchiveMemberBytes = 128LL << 20;
constexpr long long kMaxArchiveBytes = 512LL << 20;
// Fixed by the format: a member name is a path, and a tar writer pads the end of the archive to one record (tarfile's
// is 10 KiB), so more than this after the end-of-archive marker is no archive of ours.
constexpr long long kMaxNameBytes = 4096;
constexpr long long kMaxTrailingBytes = 1LL << 20;
// Set on the archive while a GNU long-name record waits for the header it names.
constexpr const char *kNamePending = "_orvanta_name_record_pending";

// Packages whose versions an archive records, compared by their registry key (lower case, "-" for "_").
const char *const kPackagesOfInterest[] = {
    "numpy", "pandas",      "pyspark",    "shap",          "zorvane-veq-utils", "orvanta",      "tabulate",  "scipy",
    "KDEpy", "statsmodels", "zorvane-db", "zorvane-db-sa", "psycopg2",          "scikit-learn", "SQLAlchemy"};

py::object setting(py::handle module, py::handle configuration, const char *key, py::object fallback = py::none()) {
    return module.attr("get")(configuration, std::string(kSettings) + key, fallback);
}

py::str text_form(py::handle value) { return py::str(value); }

// A float of Python's or NumPy's, not NaN or infinite: every comparison with NaN is false, so a NaN limit would
// switch its check off.
bool finite_float(py::handle value) {
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AsDouble(value.ptr()));
    if (PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || value.is_none()) return false;
    // Late import: only a value of some other type gets here, when a limit is read.
    py::module_ np = py::module_::import("numpy");
    return py::isinstance(value, np.attr("floating")) && nat::truth(np.attr("isfinite")(value));
}

// A limit set on the module: an integer (Python's or NumPy's, a 0-d integer array too) or a finite float. A boolean
// (Python's or NumPy's) would act as 0 or 1, and is no count.
py::object limit_setting(py::handle module, const char *name) {
    py::object value = module.attr(name);
    if (nat::as_whole_number(value).is_none() && !finite_float(value))
        nat::raise(PyExc_ValueError, nat::format("The archive limit {} must be an integer or a finite float, got {}",
                                                 name, nat::refused_number_text(value)));
    return value;
}

// The limits an archive keeps to be loaded. The reader applies them to what a file declares, the writer to what it
// is about to write, through this one class, so the writer never leaves an archive that the reader refuses under the
// same settings. Each side raises its own error type, the writer's message led by what it was writing.
class ArchiveLimits {
public:
    ArchiveLimits(py::handle module, py::handle error, py::str lead = py::str(""))
        : error_(py::reinterpret_borrow<py::object>(error)),
          lead_(std::move(lead)),
          max_members_(limit_setting(module, "MAX_ARCHIVE_MEMBERS")),
          max_member_bytes_(limit_setting(module, "MAX_ARCHIVE_MEMBER_BYTES")),
          max_bytes_(limit_setting(module, "MAX_ARCHIVE_BYTES")) {}

    // A GNU long-name record of `size` bytes (the name and its closing NUL).
    void check_name_record(py::handle size) const {
        if (size < py::int_(0) || size > py::int_(kMaxNameBytes))
            refuse(nat::format("A member name record declares {} bytes, more than the {} a name may take", size,
                               kMaxNameBytes));
    }

    void check_member(py::handle name, py::handle size) const {
        if (size < py::int_(0) || size > max_member_bytes_)
            refuse(
                nat::format("The member {!r} declares {} bytes, more than the {} (MAX_ARCHIVE_MEMBER_BYTES) a "
                            "member may hold",
                            name, size, max_member_bytes_));
    }

    // Counts one more member towards the archive's totals; a name seen before is refused as well.
    void count(py::handle name, py::handle size) {
        count_ = count_ + py::int_(1);
        declared_ = declared_ + py::reinterpret_borrow<py::object>(size);
        if (count_ > max_members_)
            refuse(nat::format("The archive holds more than {} members (MAX_ARCHIVE_MEMBERS)", max_members_));
        if (declared_ > max_bytes_)
            refuse(
                nat::format("The archive's members declare more than {} bytes in all (MAX_ARCHIVE_BYTES)", max_bytes_));
        if (nat::contains(names_, name)) refuse(nat::format("The archive holds the member {!r} twice", name));
        names_.add(name);
    }

private:
    [[noreturn]] void refuse(const py::str &reason) const { nat::raise(error_, py::str(lead_ + reason)); }

    py::object error_;
    py::str lead_;
    py::object max_members_, max_member_bytes_, max_bytes_;
    py::object count_ = py::int_(0), declared_ = py::int_(0);
    py::set names_;
};

// A name that becomes one path segment (the archive's file name, a member's kind or file name) must stay one.
void check_segment(py::handle name, py::handle what) {
    nat::check_bare_file_name(name, PyExc_ValueError, nat::format("The {} {!r}", what, name));
}

py::bytes json_bytes(py::handle module, py::handle value) {
    return module.attr("json").attr("dumps")(value, py::arg("indent") = 4).attr("encode")("utf-8");
}

// One member's header and content buffer, ready for TarFile.addfile.
py::dict add_file(py::handle module, py::object name, py::object some_obj) {
    py::bytes content;
    bool is_json =
        PyDict_Check(some_obj.ptr()) || (PyUnicode_Check(name.ptr()) && nat::truth(name.attr("endswith")(".json")));
    // A ".json" member is always JSON, whatever the value: the reader parses it as such.
    content = is_json ? json_bytes(module, some_obj) : py::bytes(module.attr("pickle").attr("dumps")(some_obj));
    py::object buffer = module.attr("BytesIO")(content);
    py::object header = module.attr("tarfile").attr("TarInfo")(name);
    header.attr("size") = py::len(content);
    header.attr("mtime") = module.attr("time")();
    // The header fields a new regular-file entry gets, stated so that no platform default leaks in.
    header.attr("mode") = 0644;
    header.attr("uid") = 0;
    header.attr("gid") = 0;
    header.attr("uname") = "";
    header.attr("gname") = "";
    py::dict member;
    member["tarinfo"] = header;
    member["fileobj"] = buffer;
    return member;
}

py::list installed_versions(py::handle module) {
    py::list found;
    py::set seen;
    std::vector<std::string> wanted;
    for (const char *name : kPackagesOfInterest) wanted.push_back(py::str(name).attr("lower")().cast<std::string>());
    py::object distributions = module.attr("distributions")();
    for (py::handle distribution : distributions) {
        py::object name = distribution.attr("metadata").attr("get")("Name");
        if (name.is_none()) continue;
        py::object key = py::str(name).attr("lower")().attr("replace")("_", "-");
        std::string k = key.cast<std::string>();
        bool of_interest = false;
        for (const std::string &w : wanted) of_interest = of_interest || w == k;
        if (!of_interest || nat::contains(seen, key)) continue;
        seen.add(key);
        py::dict record;
        record["name"] = key;
        record["version"] = text_form(distribution.attr("version"));
        found.append(record);
    }
    return nat::builtin("sorted")(found, py::arg("key") = module.attr("itemgetter")("name"));
}

py::dict add_version_json(py::handle module) {
    py::dict record;
    record["packages"] = installed_versions(module);
    return add_file(module, py::str("version.json"), record);
}

py::str member_name(const char *folder, py::handle record, const char *what) {
    py::str kind = text_form(record.attr("kind").attr("value"));
    py::str file_name = text_form(record.attr("file_name"));
    check_segment(kind, nat::format("{} kind", what));
    check_segment(file_name, nat::format("{} file_name", what));
    return nat::format("{}/{}/{}", folder, kind, file_name);
}

// Every member, in archive order, serialised now.
py::list build_members(py::handle module, py::handle data_set, py::handle drift_controls) {
    py::list members;
    members.append(add_file(module, py::str("summary.json"), data_set.attr("to_dict")()));
    members.append(add_version_json(module));
    for (py::handle operation : data_set.attr("operations").attr("values")())
        members.append(
            add_file(module, member_name("operations", operation, "operation"), operation.attr("to_dict")()));
    for (py::handle issue : data_set.attr("data_quality_issues").attr("values")())
        members.append(
            add_file(module, member_name("data_quality_issues", issue, "data quality issue"), issue.attr("to_dict")()));
    // NumPy numbers among the controls (read from a frame or computed) are stored as the numbers they hold.
    if (!drift_controls.is_none())
        members.append(
            add_file(module, py::str("drift_controls.json"), module.attr("get_python_types")(drift_controls)));
    py::object meta_model = data_set.attr("meta_model");
    if (!meta_model.is_none()) {
        members.append(add_file(module, py::str("accuracy/meta_model.json"), meta_model.attr("to_dict")()));
        if (nat::truth(meta_model.attr("is_trained_without_errors")))
            members.append(
                add_file(module, py::str("accuracy/meta_model_object.pkl"), meta_model.attr("model_object")));
    }
    return members;
}

// Refuses, before anything is written, an archive that load_archive would refuse under the limits in force.
void check_loadable(py::handle module, py::handle data_set, py::handle members) {
    py::object tarfile = module.attr("tarfile");
    ArchiveLimits limits(module, PyExc_ValueError,
                         nat::format("The archive of drift dataset {} would not load back, so it was not written: ",
                                     text_form(data_set.attr("id"))));
    for (py::handle member : members) {
        py::object header = member["tarinfo"];
        py::object name = header.attr("name"), size = header.attr("size");
        // The GNU writer stores a name longer than its header field in a record of the name's bytes and a NUL.
        py::ssize_t name_bytes = py::len(name.attr("encode")(tarfile.attr("ENCODING"), "surrogateescape"));
        if (name_bytes > tarfile.attr("LENGTH_NAME").cast<py::ssize_t>())
            limits.check_name_record(py::int_(name_bytes + 1));
        limits.check_member(name, size);
        limits.count(name, size);
    }
}

void write_archive(py::handle module, py::handle data_set, py::object directory, py::object target, py::list members,
                   Py_ssize_t planned) {
    py::object os = module.attr("os");
    py::object tarfile = module.attr("tarfile");
    py::object error_types = py::make_tuple(py::handle(PyExc_OSError), tarfile.attr("TarError"));
    py::object temporary;
    try {
        os.attr("makedirs")(directory, py::arg("exist_ok") = true);
        py::object bar = module.attr("tqdm")(
            py::arg("total") = planned, py::arg("desc") = "Serialising files...",
            py::arg("file") = module.attr("sys").attr("stdout"), py::arg("unit") = "files",
            py::arg("dynamic_ncols") = true,
            py::arg("disable") = !nat::truth(module.attr("effective_limitpanel")().attr("get_show_progress_bar")()));
        temporary =
            os.attr("path").attr("join")(directory, nat::format(".{}.{}.tmp", os.attr("path").attr("basename")(target),
                                                                module.attr("uuid").attr("uuid4")().attr("hex")));
        py::object archive = tarfile.attr("open")(temporary, "w:gz", py::arg("format") = tarfile.attr("GNU_FORMAT"),
                                                  py::arg("compresslevel") = 9);
        try {
            for (py::handle member : members) {
                archive.attr("addfile")(**py::reinterpret_borrow<py::dict>(member));
                bar.attr("update")(1);
            }
        } catch (...) {
            archive.attr("close")();
            throw;
        }
        archive.attr("close")();
        bar.attr("close")();
        os.attr("replace")(temporary, target);
    } catch (py::error_already_set &error) {
        if (temporary && nat::truth(os.attr("path").attr("exists")(temporary))) {
            try {
                os.attr("remove")(temporary);
            } catch (py::error_already_set &) {
            }
        }
        if (!nat::is_instance(error.value(), error_types)) throw;
        nat::HandlingError handling(error);
        py::object replacement = py::handle(PyExc_Exception)(
            nat::format("Error creating archive for drift dataset {}", text_form(data_set.attr("id"))));
        PyException_SetCause(replacement.ptr(), error.value().inc_ref().ptr());
        nat::raise(PyExc_Exception, replacement);
    }
}

py::object create_archive(py::handle module, py::object data_set, py::object configuration) {
    nat::check_dict_arg(configuration, "configuration");
    if (!nat::truth(setting(module, configuration, "archive_creation_flag", py::bool_(true)))) return py::none();
    py::object directory = setting(module, configuration, "archive_dir_path", py::str("."));
    if (directory.is_none()) directory = py::str(".");
    py::object file_name = setting(module, configuration, "archive_file_name");
    if (file_name.is_none())
        file_name = nat::format("{}__{}.tar.gz", text_form(data_set.attr("type").attr("value")),
                                text_form(data_set.attr("id")));
    else nat::check_str_arg(file_name, "archive_file_name");
    // An empty name is let through: it names the folder itself, and the write then fails as any failed write does.
    if (py::len(file_name) != 0) check_segment(file_name, py::str("archive_file_name"));
    py::object drift_controls = setting(module, configuration, "drift_controls");
    Py_ssize_t planned = 2 + (nat::truth(drift_controls) ? 1 : 0) +
                         (nat::truth(data_set.attr("has_accuracy_drift")) ? 2 : 0) +
                         py::len(data_set.attr("operations")) + py::len(data_set.attr("data_quality_issues"));
    py::list members = build_members(module, data_set, drift_controls);
    check_loadable(module, data_set, members);
    py::object target = module.attr("os").attr("path").attr("join")(directory, file_name);
    write_archive(module, data_set, directory, target, members, planned);
    return py::none();
}

// Refusals of the reader are tar read errors, so they end as the archive-load error like any other damage.
[[noreturn]] void refuse_archive(py::handle module, py::object message) {
    nat::raise(module.attr("tarfile").attr("ReadError"), message);
}

py::str member_kind(py::handle header) {
    if (nat::truth(header.attr("issym")())) return py::str("a symbolic link");
    if (nat::truth(header.attr("islnk")())) return py::str("a hard link");
    if (nat::truth(header.attr("isdir")())) return py::str("a directory");
    return nat::format("a special entry of tar type {!r}", header.attr("type"));
}

// _CheckedTarInfo._proc_member: tarfile hands every header record here right after decoding its 512 bytes and
// before it reads a name record's content or skips a member's, so what a header declares is checked first.
py::object checked_member(py::handle module, py::object self, py::object archive) {
    py::object tarfile = module.attr("tarfile");
    py::object type = self.attr("type"), size = self.attr("size"), name = self.attr("name");
    py::object process = tarfile.attr("TarInfo").attr("_proc_member");
    ArchiveLimits limits(module, tarfile.attr("ReadError"));
    if (nat::equals(type, tarfile.attr("GNUTYPE_LONGNAME"))) {
        limits.check_name_record(size);
        // Name records in a row would nest one tarfile call per record.
        if (nat::truth(py::getattr(archive, kNamePending, py::bool_(false))))
            refuse_archive(module, py::str("A member name record follows another name record"));
        py::setattr(archive, kNamePending, py::bool_(true));
        py::object header;
        try {
            header = process(self, archive);
        } catch (...) {
            py::setattr(archive, kNamePending, py::bool_(false));
            throw;
        }
        py::setattr(archive, kNamePending, py::bool_(false));
        return header;
    }
    if (!nat::equals(type, tarfile.attr("REGTYPE")) && !nat::equals(type, tarfile.attr("AREGTYPE")))
        refuse_archive(module, nat::format("The member {!r} is {}, not a regular file", name, member_kind(self)));
    limits.check_member(name, size);
    return process(self, archive);
}

// Reads what is left of the decompressed stream, so that the gzip checksum is verified too; padding only.
void read_to_end(py::handle module, py::object archive) {
    py::object compressed = archive.attr("fileobj");
    long long left = 0;
    for (Py_ssize_t got = py::len(compressed.attr("read")(1 << 16)); got > 0;
         got = py::len(compressed.attr("read")(1 << 16))) {
        left += got;
        if (left > kMaxTrailingBytes)
            refuse_archive(module,
                           nat::format("The archive goes on for more than {} bytes after its end-of-archive marker",
                                       kMaxTrailingBytes));
    }
}

py::object load_archive(py::handle module, py::object archive_path) {
    nat::check_str_arg(archive_path, "archive_path");
    if (archive_path.is_none()) nat::raise(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
    py::object tarfile = module.attr("tarfile");
    // Settings that are no limits are the caller's error, refused before the file is opened.
    ArchiveLimits limits(module, tarfile.attr("ReadError"));
    // Damage shows as a tar error, a truncated or corrupt gzip stream, or (while the members are read) member bytes
    // that do not decode and duplicate names.
    py::object damaged = py::make_tuple(tarfile.attr("TarError"), py::handle(PyExc_EOFError),
                                        module.attr("zlib").attr("error"), module.attr("gzip").attr("BadGzipFile"));
    bool reading_members = false;
    py::object archive;
    try {
        archive = tarfile.attr("open")(archive_path, "r:gz", py::arg("tarinfo") = module.attr("_CheckedTarInfo"));
        py::object result;
        try {
            py::dict members;
            reading_members = true;
            // One header at a time, so that the limits hold before the next member is even looked at.
            for (py::object member = archive.attr("next")(); !member.is_none(); member = archive.attr("next")()) {
                py::object name = member.attr("name");
                limits.count(name, member.attr("size"));
                py::object stream = archive.attr("extractfile")(member);
                if (nat::truth(name.attr("endswith")(".json")) && !stream.is_none())
                    members[name] = module.attr("json").attr("load")(stream);
                else members[name] = stream;
            }
            py::str summary_name("summary.json");
            if (nat::contains(members, summary_name) && !PyDict_Check(members[summary_name].ptr()))
                nat::raise(PyExc_ValueError, nat::format("The archive's summary.json holds {}, not a JSON object",
                                                         nat::type_name(members[summary_name])));
            read_to_end(module, archive);
            reading_members = false;
            // Late import: the data set records load with the first archive read; log fields alone need none of them.
            py::object data_set_class = py::module_::import(kDataSetModule).attr("DriftDataSet");
            result = data_set_class.attr("from_dict")(members);
        } catch (...) {
            archive.attr("close")();
            throw;
        }
        archive.attr("close")();
        return result;
    } catch (py::error_already_set &error) {
        // Member bytes that do not decode include JSON nested deeper than the parser goes.
        bool undecodable = reading_members && (error.matches(PyExc_ValueError) || error.matches(PyExc_RecursionError));
        if (!undecodable && !nat::is_instance(error.value(), damaged)) throw;
        nat::HandlingError handling(error);
        py::object replacement =
            py::handle(PyExc_Exception)(nat::format("Error loading dataset from the archive {}", archive_path));
        PyException_SetCause(replacement.ptr(), error.value().inc_ref().ptr());
        nat::raise(PyExc_Exception, replacement);
    }
}

// Log fields of the drift objects given; each entity module is imported only when its keyword is given, so a
// query-only call needs none of them.
py::dict get_logging_params(py::handle module, py::kwargs kwargs) {
    py::dict fields;
    auto given = [&](const char *key) { return kwargs.contains(key); };
    auto instance = [&](const char *key, const char *entity_module, const char *cls) {
        if (!given(key)) return false;
        // Late import: an entity module is loaded only when a caller hands one of its records (see above).
        py::object entity = py::module_::import(entity_module).attr(cls);
        return nat::is_instance(kwargs[key], entity);
    };
    auto plain = [&](py::handle value) { return module.attr("get_python_types")(value); };
    if (given("start_time")) fields["start_time"] = kwargs["start_time"];
    if (given("query")) fields["query"] = kwargs["query"];
    if (instance("column", "orvanta.metrics.drift_v2.entity.column.data_column", "DataColumn")) {
        py::object column = kwargs["column"];
        fields["column"] = column.attr("name");
        fields["data_set_id"] = column.attr("data_set").attr("id");
    }
    if (instance("operation", "orvanta.metrics.drift_v2.entity.operation.operation", "Operation")) {
        py::object operation = kwargs["operation"];
        fields["operation"] = operation.attr("name");
        fields["data_set_id"] = operation.attr("data_set").attr("id");
        if (!operation.attr("source_column").is_none())
            fields["source_column"] = operation.attr("source_column").attr("name");
        if (!operation.attr("target_column").is_none())
            fields["target_column"] = operation.attr("target_column").attr("name");
    }
    auto described = [&](py::object record) {
        if (!record.attr("source_column").is_none()) fields["source_column"] = record.attr("source_column");
        if (!record.attr("target_column").is_none()) fields["target_column"] = record.attr("target_column");
        if (!record.attr("source_value").is_none()) fields["source_value"] = plain(record.attr("source_value"));
    };
    if (instance("statistics", "orvanta.metrics.drift_v2.entity.statistics.statistics", "Statistics")) {
        py::object statistics = kwargs["statistics"];
        fields["statistics_id"] = statistics.attr("id");
        fields["statistics_name"] = statistics.attr("name");
        described(statistics);
    }
    if (instance("data_set", kDataSetModule, "DriftDataSet")) fields["data_set_id"] = kwargs["data_set"].attr("id");
    if (instance("insight", "orvanta.metrics.drift_v2.entity.insight.insight", "Insight")) {
        py::object insight = kwargs["insight"];
        fields["insight"] = insight.attr("name");
        described(insight);
    }
    return fields;
}

}  // namespace

ORVANTA_MODULE(shiftarchive, m) {
    nat::imports(m, {{"gzip", nullptr, "gzip"},
                     {"json", nullptr, "json"},
                     {"os", nullptr, "os"},
                     {"pickle", nullptr, "pickle"},
                     {"sys", nullptr, "sys"},
                     {"tarfile", nullptr, "tarfile"},
                     {"io", "BytesIO", "BytesIO"},
                     {"time", "time", "time"},
                     {"uuid", nullptr, "uuid"},
                     {"zlib", nullptr, "zlib"},
                     {"importlib.metadata", "distributions", "distributions"},
                     {"operator", "itemgetter", "itemgetter"},
                     {"orvanta.common.utils.corehelpers", "get", "get"},
                     {"orvanta.common.utils.corehelpers", "get_python_types", "get_python_types"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "ControlBoxManager", "ControlBoxManager"},
                     {"orvanta.metrics.drift_v2.utils.limitpanel", "effective_limitpanel", "effective_limitpanel"}});
    // Slow to load, and only writing an archive shows progress.
    nat::deferred_imports(m, {{"tqdm", "tqdm", "tqdm"}});
    m.attr("MAX_ARCHIVE_MEMBERS") = py::int_(kMaxArchiveMembers);
    m.attr("MAX_ARCHIVE_MEMBER_BYTES") = py::int_(kMaxArchiveMemberBytes);
    m.attr("MAX_ARCHIVE_BYTES") = py::int_(kMaxArchiveBytes);
    nat::annotate_attributes(m, {{"MAX_ARCHIVE_MEMBERS", "int | float"},
                                 {"MAX_ARCHIVE_MEMBER_BYTES", "int | float"},
                                 {"MAX_ARCHIVE_BYTES", "int | float"}});
    nat::ClassBuilder("_CheckedTarInfo", m, "A tar header whose declared type and sizes are checked before use.")
        .base(m.attr("tarfile").attr("TarInfo"))
        .method("_proc_member", nat::module_function(&checked_member),
                "Refuses a header that is no regular file or declares more than the reading limits allow, then "
                "processes it as tarfile does.",
                py::arg("self"), py::arg("tarfile"))
        .build();
    m.def("create_archive", nat::with_module(m, &create_archive),
          "Writes the drift data set as a gzip-compressed tar archive where the configuration says; returns None.",
          py::arg("data_set"), py::arg("configuration"));
    m.def("add_file", nat::with_module(m, &add_file),
          "The tar header and content buffer of one member: JSON for a dictionary or a '.json' name, else a pickle.",
          py::arg("name"), py::arg("some_obj"));
    m.def("add_version_json", nat::with_module(m, &add_version_json),
          "The 'version.json' member: the installed versions of the packages a drift archive depends on.");
    m.def("load_archive", nat::with_module(m, &load_archive), "Reads a drift archive back into a drift data set.",
          py::arg("archive_path"));
    m.def("get_logging_params", nat::with_module(m, &get_logging_params),
          "Structured-log fields of the given drift objects, start time and query.");
}
