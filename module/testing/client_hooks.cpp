// Test hooks of the client framework and of the service clients (test builds only): a settings
// record of every attribute type, JSON records, the HTTP client, polling (with recorded and
// shortened waits) and the custom-client reader; of the Velkor client and the objective format,
// the version cache, copies and moves, the constraint writer, the format rule and the timing of
// the request body for the benchmark; of the Kestrane client, copies and moves of the record, the
// reader of the answer and the version rule of the asynchronous exchange; of the Hitachi client,
// the reading of an answer and of its spins as physical samples, request bodies with or without
// the checks, and the client's copy; of the SQBM+ client, the relay settings of the build, the
// endpoint a client resolves, the request it would send and the reading of an answer text; of the
// Digital Annealer client, the build's endpoints, the readers of the answers, one-hot group
// detection and request bodies with the checks skipped.
#ifdef ORVANE_TEST_HOOKS

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "array/numpy_vector.hpp"
#include "client/client_docs.hpp"
#include "client/custom/client.hpp"
#include "client/objective_arg.hpp"
#include "client/property_binding.hpp"
#include "client/solve_overloads.hpp"
#include "client/text_forms.hpp"
#include "constraint/constraint_operand.hpp"
#include "enum_names.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/one_hot_groups.hpp"
#include "libvek/client/gzip.hpp"
#include "libvek/client/hitachi/client.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/client/kestrane/client.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/client/service_version.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/toshiba/client.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "libvek/client/url.hpp"
#include "libvek/client/velkor/client.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/runtime/polling.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

enum class TestFormat : std::uint8_t { Auto = 0, Dense = 1, Sparse = 2 };
enum class TestStatus : std::uint32_t { Infeasible = 0, Feasible = 1, Optimal = 2 };

}  // namespace orvane

template <>
struct libvek::EnumNames<orvane::TestFormat> {
    static constexpr std::string_view type_name = "TestFormat";
    static constexpr std::array<std::pair<std::string_view, orvane::TestFormat>, 3> members{
        {{"Auto", orvane::TestFormat::Auto}, {"Dense", orvane::TestFormat::Dense}, {"Sparse", orvane::TestFormat::Sparse}}};
};

namespace orvane {

// A record of every attribute value type, stored as a client stores its settings.
struct TestSettings {
    std::string url_value = "https://example.com";
    std::string token_value;
    std::optional<std::string> proxy_value;
    bool compression_value = true;
    TestFormat format_value = TestFormat::Auto;
    std::optional<DurationMs> threshold_value;
    std::optional<std::int32_t> count_value;
    std::optional<bool> flag_value;
    std::optional<std::filesystem::path> path_value;

    libvek::Property<std::string> url;
    libvek::Property<std::string> token;
    libvek::Property<std::optional<std::string>> proxy;
    libvek::Property<bool> compression;
    libvek::Property<TestFormat> format;
    libvek::Property<std::optional<DurationMs>> threshold;
    libvek::Property<std::optional<std::int32_t>> count;
    libvek::Property<std::optional<bool>> flag;
    libvek::Property<std::optional<std::filesystem::path>> path;

    TestSettings() { Bind(); }
    TestSettings(const TestSettings& other)
        : url_value(other.url_value), token_value(other.token_value), proxy_value(other.proxy_value),
          compression_value(other.compression_value), format_value(other.format_value), threshold_value(other.threshold_value),
          count_value(other.count_value), flag_value(other.flag_value), path_value(other.path_value) {
        Bind();
    }

private:
    void Bind() {
        using libvek::Property;
        url = Property<std::string>::Validated(url_value, libvek::NonEmptyUrl(url_value));
        token = Property<std::string>::Stored(token_value);
        proxy = Property<std::optional<std::string>>::Stored(proxy_value);
        compression = Property<bool>::Stored(compression_value);
        format = Property<TestFormat>::Stored(format_value);
        threshold = Property<std::optional<DurationMs>>::Validated(threshold_value,
                                                                  libvek::NonNegative("async_threshold_ms", threshold_value));
        count = Property<std::optional<std::int32_t>>::Validated(count_value, libvek::NonNegative("num_gpus", count_value));
        flag = Property<std::optional<bool>>::Stored(flag_value);
        path = Property<std::optional<std::filesystem::path>>::Stored(path_value);
    }
};

libvek::json::writer::value ToJson(const TestSettings& s) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("url", s.url.Get());
    root.add("token", s.token.Get());
    root.add("proxy", s.proxy.Get() ? libvek::json::writer::value(*s.proxy.Get()) : libvek::json::writer::value());
    root.add("compression", s.compression.Get());
    libvek::json::writer::value nested = libvek::json::writer::value::make_object();
    if (s.count.Get()) nested.add("num_gpus", *s.count.Get());
    root.add("parameters", std::move(nested));
    return root;
}

// A result record of every field kind that answers are read into.
struct TestSolution {
    DurationMs time_stamp_ms{};
    double objective = 0;
    std::vector<std::int8_t> values;
    TestStatus status = TestStatus::Infeasible;
};
struct TestResult {
    std::vector<TestSolution> solutions;
    DurationMs execution_time_ms{};
    std::string version;
    std::int32_t num_gpus = 0;
    std::uint64_t num_flips = 0;
    std::vector<std::string> warnings;
    std::optional<std::string> location;
};

}  // namespace orvane

template <>
struct fmt::formatter<orvane::TestSettings> : libvek::JsonTextFormatter<orvane::TestSettings> {};

template <>
struct libvek::json::enum_traits<orvane::TestStatus> {
    static constexpr std::string_view name = "TestStatus";
    static constexpr std::array members = {std::pair{std::string_view("Infeasible"), orvane::TestStatus::Infeasible},
                                           std::pair{std::string_view("Feasible"), orvane::TestStatus::Feasible},
                                           std::pair{std::string_view("Optimal"), orvane::TestStatus::Optimal}};
};
template <>
struct libvek::json::record_traits<orvane::TestSolution> {
    using R = orvane::TestSolution;
    static constexpr std::string_view name = "orvane::TestSolution";
    static constexpr auto fields = std::tuple{field{"time_stamp_ms", &R::time_stamp_ms}, field{"objective", &R::objective},
                                              field{"values", &R::values}, field{"status", &R::status}};
};
template <>
struct libvek::json::record_traits<orvane::TestResult> {
    using R = orvane::TestResult;
    static constexpr std::string_view name = "orvane::TestResult";
    static constexpr auto fields = std::tuple{field{"solutions", &R::solutions}, field{"execution_time_ms", &R::execution_time_ms},
                                              field{"version", &R::version},     field{"num_gpus", &R::num_gpus},
                                              field{"num_flips", &R::num_flips}, field{"warnings", &R::warnings},
                                              field{"location", &R::location}};
};

namespace orvane {
namespace {

nb::dict ResultToPython(const TestResult& r) {
    nb::list solutions;
    for (const TestSolution& s : r.solutions) {
        nb::dict d;
        d["time_stamp_ms"] = s.time_stamp_ms.count();
        d["objective"] = s.objective;
        d["values"] = nb::cast(std::vector<int>(s.values.begin(), s.values.end()));
        d["status"] = static_cast<int>(s.status);
        solutions.append(d);
    }
    nb::dict d;
    d["solutions"] = solutions;
    d["execution_time_ms"] = r.execution_time_ms.count();
    d["version"] = r.version;
    d["num_gpus"] = r.num_gpus;
    d["num_flips"] = r.num_flips;
    d["warnings"] = nb::cast(r.warnings);
    d["location"] = r.location ? nb::cast(*r.location) : nb::none();
    return d;
}

// A Python value (None, bool, int, float, str, list, dict) as a mutable JSON value.
libvek::json::writer::value FromPythonJson(nb::handle o) {
    if (o.is_none()) return nullptr;
    if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
    if (PyLong_Check(o.ptr())) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (overflow > 0) return static_cast<std::uint64_t>(PyLong_AsUnsignedLongLong(o.ptr()));
        return static_cast<std::int64_t>(x);
    }
    if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
    if (PyUnicode_Check(o.ptr())) return nb::cast<std::string>(o);
    if (PyList_Check(o.ptr())) {
        libvek::json::writer::array a;
        for (nb::handle item : nb::borrow<nb::list>(o)) a.push_back(FromPythonJson(item));
        return a;
    }
    libvek::json::writer::object members;
    for (auto [k, v] : nb::borrow<nb::dict>(o)) members.emplace_back(nb::cast<std::string>(k), FromPythonJson(v));
    return members;
}

// The response handler of the test requests: `handled` answers that status itself.
libvek::HttpClient::ErrorResponseHandler TestHandler(int handled) {
    return [handled](int status, const std::string& reason, std::string&& body) -> std::optional<std::string> {
        if (status == handled) return fmt::format("handled {} {}", status, reason);
        return libvek::HttpClient::OnErrorResponse(status, reason, std::move(body));
    };
}

nb::bytes Bytes(const std::string& text) { return nb::bytes(text.data(), text.size()); }

// The waits that PollingWait and Pause were asked for, in seconds, while recording.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<double> seconds;
};

RecordedWaits& Waits() {
    static RecordedWaits waits;
    return waits;
}

}  // namespace

void BindClientTesting(nb::module_& t) {
    // HTTP: every request runs in a polling call, as a client runs it.
    t.def("parse_url", [](const std::string& url) {
        const auto p = libvek::ParseUrl(url);
        return nb::make_tuple(p.scheme, p.host, p.port, p.path, p.user, p.password);
    });
    t.def("mask_url_password", [](const std::string& url) { return libvek::MaskUrlPassword(url); });
    t.def("http_client_origin", [](const std::string& url, const std::string& proxy) {
        libvek::HttpClient client(url, proxy);
        return nb::make_tuple(client.origin(), client.base_path());
    }, "url"_a, "proxy"_a = "");
    t.def("reason_phrase", [](int status) { return std::string(libvek::HttpReasonPhrase(status)); });
    t.def("http_error_text", [](int kind) { return std::string(libvek::HttpErrorText(static_cast<libvek::HttpError>(kind))); });
    t.def("http_error_retryable", [](int kind) { return libvek::IsRetryableHttpError(static_cast<libvek::HttpError>(kind)); });
    t.def("http_get", [](const std::string& url, const std::string& path, const std::string& token, bool compression,
                         const std::string& proxy, int repeat) {
        return Bytes(libvek::Polling([client = libvek::HttpClient(url, proxy), path, token, compression, repeat]() mutable {
            std::string body;
            // Later requests pass no token, so they send the one kept from the first.
            for (int i = 0; i < repeat; ++i) body = client.GetRequest(path, i == 0 ? token : std::string(), compression);
            return body;
        }));
    }, "url"_a, "path"_a, "token"_a = "", "compression"_a = false, "proxy"_a = "", "repeat"_a = 1);
    t.def("http_post", [](const std::string& url, const std::string& path, nb::bytes body, const std::string& content_type,
                          const std::string& token, bool compress, bool accept_gzip, const std::string& proxy, int handled,
                          std::optional<std::map<std::string, std::string>> headers) {
        std::string text(body.c_str(), body.size());
        return Bytes(libvek::Polling([client = libvek::HttpClient(url, proxy), path, text = std::move(text), content_type, token,
                                      compress, accept_gzip, handled, headers]() mutable {
            if (headers) {
                libvek::HttpHeaders list(headers->begin(), headers->end());
                return client.PostRequest(path, text, content_type, std::move(list), TestHandler(handled),
                                          libvek::HttpClient::OnErrorNoResponse, compress, accept_gzip);
            }
            return client.PostRequest(path, text, content_type, TestHandler(handled), libvek::HttpClient::OnErrorNoResponse, token,
                                      compress, accept_gzip);
        }));
    }, "url"_a, "path"_a, "body"_a, "content_type"_a = "application/json", "token"_a = "", "compress"_a = false,
       "accept_gzip"_a = false, "proxy"_a = "", "handled"_a = -1, "headers"_a = nb::none());

    // Polling.
    t.def("polling_sleep", [](double seconds) {
        libvek::PollingWait(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    });
    t.def("polling_return", [](std::string text) { return libvek::Polling([text] { return text; }); });
    t.def("polling_raise", [](std::string text) { libvek::Polling([text]() -> int { throw std::runtime_error(text); }); });
    // The worker logs each text (bytes are logged as they are, valid UTF-8 or not), then waits
    // `seconds`: a cancellable wait, or with `stoppable` a wait that only the stop function of
    // PollingWithStop ends. With `sigint_before` a SIGINT is raised first: the interpreter notes
    // it and has not handled it yet when the polling call begins.
    t.def("polling_log", [](const nb::list& items, double seconds, bool sigint_before, bool stoppable) {
        std::vector<std::string> texts;
        for (nb::handle item : items) {
            if (nb::isinstance<nb::bytes>(item)) {
                const auto bytes = nb::borrow<nb::bytes>(item);
                texts.emplace_back(bytes.c_str(), bytes.size());
            } else {
                texts.push_back(nb::cast<std::string>(item));
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        auto log = [texts] {
            for (const std::string& text : texts) libvek::Log(libvek::LogLevel::Warning, text);
        };
        if (sigint_before) std::raise(SIGINT);
        if (!stoppable) {
            libvek::Polling([log, wait] {
                log();
                libvek::SleepFor(wait);
            });
            return;
        }
        std::atomic<bool> stopped = false;
        libvek::PollingWithStop(
            [&] {
                log();
                const auto end = std::chrono::steady_clock::now() + wait;
                while (!stopped && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [&] { stopped = true; });
    }, "texts"_a, "seconds"_a = 0.0, "sigint_before"_a = false, "stoppable"_a = false);
    t.def("sigint_guard_use_count", &libvek::SigintGuard::UseCount);
    // From now on every PollingWait and Pause is recorded and lasts `scale` times as long.
    t.def("record_polling_waits", [](double scale) {
        {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.clear();
        }
        libvek::SetPollingWaitHook([scale](std::chrono::nanoseconds wait) {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.push_back(std::chrono::duration<double>(wait).count());
            return std::chrono::duration_cast<std::chrono::nanoseconds>(wait * scale);
        });
    }, "scale"_a);
    t.def("stop_recording_polling_waits", [] { libvek::SetPollingWaitHook({}); });
    t.def("recorded_polling_waits", [] {
        std::lock_guard lock(Waits().mutex);
        return Waits().seconds;
    });

    // JSON.
    t.def("json_read_record", [](const std::string& text) { return ResultToPython(libvek::json::reader::read(text).get<TestResult>()); });
    t.def("json_read_response", [](const std::string& text) {
        return ResultToPython(libvek::ReadJsonResponse(text, [](const libvek::json::reader::value& v) {
            TestResult r = v.get<TestResult>();
            v.at("version");
            return r;
        }));
    });
    t.def("json_read_compact", [](const std::string& text) { return libvek::json::reader::read(text).write(); });
    t.def("json_lookup", [](const std::string& text, const std::string& key) { return libvek::json::reader::read(text).at(key).write(); });
    t.def("json_write", [](nb::handle value, bool pretty) {
        return libvek::json::writer::write(FromPythonJson(value), pretty ? libvek::json::writer::write_flag::pretty : libvek::json::writer::write_flag::compact).str();
    }, "value"_a, "pretty"_a = false);
    t.def("json_mask", [](nb::handle value) {
        libvek::json::writer::value v = FromPythonJson(value);
        libvek::MaskSensitiveValues(v);
        return libvek::json::writer::write(v).str();
    });
    t.def("poly_terms_json", [](const libvek::Poly& poly) { return libvek::PolyTermsJson(poly).text.str(); });
    t.def("write_poly_terms", [](const libvek::Poly& poly, const std::string& key) {
        libvek::json::writer::value root = libvek::json::writer::value::make_object();
        root.add("first", 1);
        libvek::WritePolyTerms(poly, root, key);
        return libvek::json::writer::write(root).str();
    });
    t.def("fill_dense_matrix", [](const libvek::Poly& poly, std::uint64_t n) {
        auto dense = libvek::DenseObjective::Zero(n);
        libvek::FillDenseMatrix(poly, dense);
        return nb::make_tuple(dense.constant, dense.values);
    });
    t.def("write_json_file", [](const std::filesystem::path& path, const std::string& text) {
        libvek::WriteJsonFile(path, libvek::json::json_string(text));
    });
    t.def("write_text_file", &libvek::WriteTextFile);
    t.def("gzip_compress", [](nb::bytes data) {
        return Bytes(libvek::GzipCompress(std::string_view(data.c_str(), data.size())));
    });

    // Text forms and attributes.
    t.def("repr_pretty_json", [](nb::handle printer, bool cycle, const std::string& json, std::size_t indent, const std::string& name) {
        ReprPrettyJson(printer, cycle, json, indent, name);
    }, "printer"_a, "cycle"_a, "json"_a, "indent"_a, "name"_a);
    nb::enum_<TestFormat>(t, "TestFormat").value("Auto", TestFormat::Auto).value("Dense", TestFormat::Dense).value("Sparse", TestFormat::Sparse);
    auto settings = nb::class_<TestSettings>(t, "TestSettings").def(nb::init<>());
    settings.def("copy", [](const TestSettings& s) { return TestSettings(s); });
    DefProperty(settings, "url", &TestSettings::url, client_docs::kClientUrlDoc);
    DefProperty(settings, "token", &TestSettings::token, client_docs::kClientTokenDoc);
    DefProperty(settings, "proxy", &TestSettings::proxy, client_docs::kClientProxyDoc);
    DefProperty(settings, "compression", &TestSettings::compression, client_docs::kClientCompressionDoc);
    DefProperty(settings, "format", &TestSettings::format, client_docs::kClientObjectiveFormatDoc);
    DefProperty(settings, "async_threshold_ms", &TestSettings::threshold);
    DefProperty(settings, "num_gpus", &TestSettings::count);
    DefProperty(settings, "flag", &TestSettings::flag);
    DefProperty(settings, "write_request_data", &TestSettings::path, client_docs::kClientWriteRequestDataDoc);
    DefJsonTextForms(settings, "TestSettings");
    settings.def("solve", [](const TestSettings&, const libvek::Poly&, bool) {}, "objective"_a, "dry_run"_a,
                 Doc(client_docs::kSolveObjectiveDoc));

    // Custom clients.
    t.def("read_custom_response", [](nb::object response) {
        CustomClientResultWrapper record = ReadCustomClientResponse(std::move(response));
        std::vector<double> times;
        for (const DurationMs& d : record.solution_times) times.push_back(d.count());
        return nb::make_tuple(record.solutions, times, record.response_time.count(), record.execution_time.count(),
                              record.response);
    });
}

void BindVelkorTesting(nb::module_& t) {
    using libvek::VelkorClient;

    // The version through the client's cache.
    t.def("velkor_cached_version", [](const VelkorClient& client) { return client.GetVersion(); });
    // Fills the client's cache for its current URL and token, as an answer of the service would.
    t.def("velkor_seed_version", [](const VelkorClient& client, const std::string& version) {
        client.version_cache->Get(client.url.Get(), client.token.Get(), [&] { return version; });
    });
    t.def("velkor_copy", [](const VelkorClient& client) { return VelkorClient(client); });
    // A client moved out of a copy of `client`: (the new client, what is left of the copy).
    t.def("velkor_move", [](const VelkorClient& client) {
        VelkorClient source(client);
        VelkorClient target(std::move(source));
        return nb::make_tuple(std::move(target), std::move(source));
    });
    // The "constraints" member written for one constraint of any relation kind (by number, so a
    // kind beyond BW can be given).
    t.def("velkor_constraint_json", [](const libvek::Poly& left, int kind, double lower, double bound) {
        libvek::Conditional condition(left, libvek::Conditional::Kind::EQ, 0.0, bound);
        condition.kind = static_cast<libvek::Conditional::Kind>(kind);
        condition.lower = lower;
        std::vector<std::shared_ptr<libvek::Constraint>> constraints{
            std::make_shared<libvek::Constraint>(std::move(condition), libvek::Poly(), "", 0.0)};
        libvek::json::writer::document request;
        libvek::WriteVelkorConstraints(constraints, request, libvek::VelkorDegreeLimits(libvek::VelkorClientSolver::Constraint), 1);
        return libvek::json::writer::write(request).str();
    });
    t.def("velkor_error_response_text", &libvek::ServiceErrorText);
    // Seconds and bytes of the request body of `objective` without constraints: the JSON text (as
    // the dry run writes it), then its gzip compression (as the client sends it).
    t.def("velkor_request_bench", [](const VelkorClient& client, const libvek::Poly& objective) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const libvek::json::json_string text = libvek::json::writer::write(client.MakeRequest(objective, {}, 1));
        const auto written = Clock::now();
        const std::string compressed = libvek::GzipCompress(text.view());
        const auto done = Clock::now();
        return nb::make_tuple(std::chrono::duration<double>(written - start).count(),
                              std::chrono::duration<double>(done - written).count(), text.size(), compressed.size());
    });

    // Versions and the objective format rule.
    t.def("parse_version", [](const std::string& text) {
        const libvek::ServiceVersion v = libvek::ParseVersion(text);
        return nb::make_tuple(v.major, v.minor, v.patch);
    });
    t.def("max_variable_index", &libvek::MaxVariableIndex);
    t.def("is_dense_smaller", &libvek::IsDenseSmaller, "objective"_a, "min_size"_a = 0);
    t.def("choose_objective_format", [](const EnumArg<libvek::ObjectiveFormat>& format, const libvek::Poly& objective,
                                        std::uint64_t min_size, bool accepts_dense, std::uint64_t max_size, const std::string& reason) {
        libvek::DenseObjectiveInfo info{min_size, libvek::IsDenseSmaller(objective, min_size), accepts_dense,
                                                max_size, reason};
        return libvek::ChooseObjectiveFormat(EnumOf(format), objective, info);
    }, "format"_a, "objective"_a, "min_size"_a = 0, "accepts_dense"_a = true, "max_size"_a = 0, "reason"_a = "");
    t.def("poly_has_sparse_form", [](const libvek::Poly& poly) { return poly.sparse_form != nullptr; });
    // A copy held as the term map its sparse form stands for, entries in the form's order.
    t.def("poly_as_term_map", [](const libvek::Poly& poly) {
        libvek::Poly copy = poly;
        if (copy.sparse_form) copy.LeaveSparseForm(std::source_location::current());
        return copy;
    });
    t.def("dense_objective_json", [](const libvek::Poly& objective, std::uint64_t n) {
        libvek::json::writer::value object = libvek::json::writer::value::make_object();
        libvek::WriteDenseObjective(objective, n, object);
        return libvek::json::writer::write(object).str();
    });
}

void BindKestraneTesting(nb::module_& t) {
    using libvek::KestraneClient;

    t.def("kestrane_copy", [](const KestraneClient& client) { return KestraneClient(client); });
    // A client moved out of a copy of `client`.
    t.def("kestrane_move", [](const KestraneClient& client) {
        KestraneClient source(client);
        return KestraneClient(std::move(source));
    });
    // A new client assigned from `client`, by copy or by move (of a copy).
    t.def("kestrane_assign", [](const KestraneClient& client, bool move) {
        KestraneClient target;
        if (move) {
            KestraneClient source(client);
            target = std::move(source);
        } else {
            target = client;
        }
        return target;
    }, "client"_a, "move"_a);
    // The service's answer read into the result record; the reader's own errors pass unchanged.
    t.def("kestrane_read_result", [](const std::string& answer) {
        return libvek::json::reader::read(answer).get<libvek::KestraneClientResult>();
    });
    t.def("kestrane_takes_async_jobs", &libvek::TakesAsyncJobs);
}

void BindHitachiTesting(nb::module_& t) {
    using libvek::HitachiClient;
    using libvek::HitachiClientResult;

    // The physical samples of an answer for a polynomial of `node_count` variables.
    t.def("hitachi_physical_samples", [](const HitachiClientResult& answer, std::uint32_t node_count) {
        nb::list rows;
        for (std::vector<double>& row : libvek::HitachiPhysicalSamples(answer, node_count)) rows.append(ToNumpyVector(std::move(row)));
        return rows;
    }, "answer"_a, "node_count"_a);
    // An answer record read from a JSON text, with the machine type the client would set.
    t.def("hitachi_read_answer", [](const std::string& text, int type) {
        HitachiClientResult answer = libvek::json::reader::read(text).get<HitachiClientResult>();
        answer.type = static_cast<HitachiClient::Type>(type);
        return answer;
    }, "text"_a, "type"_a = 4);
    // The request body of a polynomial, compact, with or without the checks of the Python solve.
    t.def("hitachi_request", [](const HitachiClient& client, const libvek::Poly& poly, bool model_checked) {
        return libvek::json::writer::write(client.MakeRequest(poly, model_checked)).str();
    }, "client"_a, "poly"_a, "model_checked"_a);
    t.def("hitachi_copy_client", [](const HitachiClient& client) { return HitachiClient(client); });
}

void BindToshibaTesting(nb::module_& t) {
    t.def("toshiba_relay", [] {
        const libvek::ToshibaRelay relay = libvek::ToshibaBuildRelay();
        return std::tuple{std::string(relay.endpoint), std::string(relay.token_prefix), relay.token_length};
    });
    // A solver kind that is none of the three, which Python cannot assign.
    t.def("toshiba_set_solver_value", [](libvek::ToshibaSQBM2Client& client, std::int32_t value) {
        client.solver_value = static_cast<libvek::ToshibaSQBM2ClientSolver>(value);
    });
    t.def("toshiba_resolve_url", [](const libvek::ToshibaSQBM2Client& client) { return client.ResolveUrl(); });
    // (body as bytes, path, constant) of the request for the objective and constraints.
    t.def("toshiba_request", [](const libvek::ToshibaSQBM2Client& client, const ObjectiveOperand& objective,
                                const ConstraintOperand& constraints, bool model_checked) {
        libvek::ToshibaSQBM2Request request =
            client.MakeRequest(ClientObjective(objective).poly(), ConstraintsOf(constraints), model_checked);
        return std::tuple{nb::bytes(request.body.data(), request.body.size()), request.path, request.constant};
    }, "client"_a, "objective"_a, "constraints"_a, "model_checked"_a = false);
    // The QPLIB text of the objective and constraints, in QPLIB or PUBO mode, and its constant.
    t.def("toshiba_qplib_text", [](const libvek::Poly& objective, const ConstraintOperand& constraints, bool pubo) {
        libvek::ToshibaRequestBody text = libvek::WriteQplibRequest(objective, ConstraintsOf(constraints), pubo);
        return std::tuple{std::move(text.body), text.constant};
    });
    // The answer record of a text, read as a solve reads it (the parse failure included).
    t.def("toshiba_read_result", [](const std::string& text) {
        return libvek::ReadJsonResponse(
            text, [](const libvek::json::reader::value& v) { return v.get<libvek::ToshibaSQBM2ClientResult>(); });
    });
    // The reader's own error text for an answer text ("" when it reads).
    t.def("toshiba_reading_error", [](const std::string& text) -> std::string {
        try {
            libvek::json::reader::read(text).get<libvek::ToshibaSQBM2ClientResult>();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return {};
    });
}

namespace {

using libvek::FujitsuDA4Client;
using libvek::FujitsuDA4ClientResult;

}  // namespace

void BindFujitsuTesting(nb::module_& t) {
    t.def("fujitsu_endpoints", [] {
        const libvek::FujitsuEndpoints e = libvek::FujitsuBuildEndpoints();
        return nb::make_tuple(std::string(e.vendor), std::string(e.vendor_type_id), std::string(e.relay),
                              std::string(e.relay_token_prefix));
    });

    // A copy made by the client's copy constructor (and handed to Python by its move constructor).
    t.def("fujitsu_copy_client", [](nb::handle client) -> nb::object {
        if (nb::isinstance<libvek::FujitsuDA3cClient>(client)) {
            return nb::cast(libvek::FujitsuDA3cClient(nb::cast<const libvek::FujitsuDA3cClient&>(client)));
        }
        return nb::cast(FujitsuDA4Client(nb::cast<const FujitsuDA4Client&>(client)));
    });

    // The readers of the service's answers, on a JSON text.
    t.def("fujitsu_read_result", [](const std::string& text) {
        FujitsuDA4ClientResult result;
        static_cast<libvek::FujitsuDA4ClientQuboResponse&>(result) =
            libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientQuboResponse>();
        return result;
    });
    t.def("fujitsu_read_job_id", [](const std::string& text) { return libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientJobID>().job_id; });
    t.def("fujitsu_read_common_error",
          [](const std::string& text) { return libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientCommonError>(); });
    t.def("fujitsu_read_message", [](const std::string& text) {
        nb::list entries;
        for (const auto& m : libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientMessage>().message) {
            entries.append(nb::make_tuple(m.message, m.method, m.time, m.detail));
        }
        return entries;
    });
    t.def("fujitsu_read_job_list", [](const std::string& text) {
        return libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientJobStatusList>().job_status_list;
    });
    t.def("fujitsu_read_job_status",
          [](const std::string& text) { return libvek::json::reader::read(text).get<libvek::FujitsuDA4ClientJobStatus>().status; });
    t.def("fujitsu_job_status_json", [](std::int32_t value) {
        return std::string(libvek::JobStatusName(static_cast<libvek::FujitsuDA4ClientJobStatusEnum>(value)));
    });

    t.def("fujitsu_one_hot_groups", [](const ConstraintOperand& constraints, bool one_way, bool two_way) {
        const libvek::OneHotGroups groups = libvek::FindOneHotGroups(ClientConstraints(constraints).list(), one_way, two_way);
        return nb::make_tuple(groups.excluded, groups.two_way, groups.one_way);
    }, "constraints"_a, "one_way"_a, "two_way"_a);

    // A constraint of any relation ("EQ", "LE", "GE", "LT", "GT", "BW"), strict ones included,
    // whose penalty is generated on first use.
    t.def("make_constraint", [](const libvek::Poly& left, const std::string& relation, double bound, double lower) {
        libvek::Conditional::Kind kind = libvek::Conditional::Kind::EQ;
        for (const auto k : {libvek::Conditional::Kind::EQ, libvek::Conditional::Kind::LE, libvek::Conditional::Kind::GE,
                             libvek::Conditional::Kind::LT, libvek::Conditional::Kind::GT, libvek::Conditional::Kind::BW}) {
            if (libvek::KindName(k) == relation) kind = k;
        }
        return std::make_shared<libvek::Constraint>(libvek::Conditional(left, kind, lower, bound), nullptr, "",
                                                    libvek::PenaltyFormulation::Default);
    }, "left"_a, "relation"_a, "bound"_a, "lower"_a = 0.0);

    t.def("fujitsu_request", [](const FujitsuDA4Client& client, const libvek::Poly& objective, const ConstraintOperand& constraints,
                                bool model_checked) {
        return libvek::FujitsuRequestText(client, objective, ClientConstraints(constraints).list(), model_checked).str();
    }, "client"_a, "objective"_a, "constraints"_a, "model_checked"_a);

    t.def("fujitsu_running_wait", [](std::int64_t remaining) {
        const libvek::FujitsuRunningWait wait = libvek::RunningJobWait(remaining);
        return nb::make_tuple(wait.shown, wait.wait);
    });
}

}  // namespace orvane

#endif
