// Test hooks of the client framework: a settings record of every attribute type, JSON records,
// the HTTP client, polling (with recorded and shortened waits) and the custom-client reader,
// driven from Python. Built only into test builds.
#ifdef ORVANE_TEST_HOOKS

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "client/client_docs.hpp"
#include "client/custom_client.hpp"
#include "client/property_binding.hpp"
#include "client/text_forms.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/gzip.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/client/polling.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/url.hpp"
#include "libvek/poly/variable_generator.hpp"
#include "libvek/result/values.hpp"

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

    libvek::detail::Property<std::string> url;
    libvek::detail::Property<std::string> token;
    libvek::detail::Property<std::optional<std::string>> proxy;
    libvek::detail::Property<bool> compression;
    libvek::detail::Property<TestFormat> format;
    libvek::detail::Property<std::optional<DurationMs>> threshold;
    libvek::detail::Property<std::optional<std::int32_t>> count;
    libvek::detail::Property<std::optional<bool>> flag;
    libvek::detail::Property<std::optional<std::filesystem::path>> path;

    TestSettings() { Bind(); }
    TestSettings(const TestSettings& other)
        : url_value(other.url_value), token_value(other.token_value), proxy_value(other.proxy_value),
          compression_value(other.compression_value), format_value(other.format_value), threshold_value(other.threshold_value),
          count_value(other.count_value), flag_value(other.flag_value), path_value(other.path_value) {
        Bind();
    }

private:
    void Bind() {
        using libvek::detail::Property;
        url = Property<std::string>::Validated(url_value, libvek::detail::NonEmptyUrl(url_value));
        token = Property<std::string>::Stored(token_value);
        proxy = Property<std::optional<std::string>>::Stored(proxy_value);
        compression = Property<bool>::Stored(compression_value);
        format = Property<TestFormat>::Stored(format_value);
        threshold = Property<std::optional<DurationMs>>::Validated(threshold_value,
                                                                  libvek::detail::NonNegative("async_threshold_ms", threshold_value));
        count = Property<std::optional<std::int32_t>>::Validated(count_value, libvek::detail::NonNegative("num_gpus", count_value));
        flag = Property<std::optional<bool>>::Stored(flag_value);
        path = Property<std::optional<std::filesystem::path>>::Stored(path_value);
    }
};

yyjson::writer::value ToJson(const TestSettings& s) {
    yyjson::writer::value root = yyjson::writer::value::make_object();
    root.add("url", s.url.Get());
    root.add("token", s.token.Get());
    root.add("proxy", s.proxy.Get() ? yyjson::writer::value(*s.proxy.Get()) : yyjson::writer::value());
    root.add("compression", s.compression.Get());
    yyjson::writer::value nested = yyjson::writer::value::make_object();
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
struct fmt::formatter<orvane::TestSettings> : libvek::detail::JsonTextFormatter<orvane::TestSettings> {};

template <>
struct yyjson::enum_traits<orvane::TestStatus> {
    static constexpr std::string_view name = "TestStatus";
    static constexpr std::array members = {std::pair{std::string_view("Infeasible"), orvane::TestStatus::Infeasible},
                                           std::pair{std::string_view("Feasible"), orvane::TestStatus::Feasible},
                                           std::pair{std::string_view("Optimal"), orvane::TestStatus::Optimal}};
};
template <>
struct yyjson::record_traits<orvane::TestSolution> {
    using R = orvane::TestSolution;
    static constexpr std::string_view name = "orvane::TestSolution";
    static constexpr auto fields = std::tuple{field{"time_stamp_ms", &R::time_stamp_ms}, field{"objective", &R::objective},
                                              field{"values", &R::values}, field{"status", &R::status}};
};
template <>
struct yyjson::record_traits<orvane::TestResult> {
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
yyjson::writer::value FromPythonJson(nb::handle o) {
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
        yyjson::writer::array a;
        for (nb::handle item : nb::borrow<nb::list>(o)) a.push_back(FromPythonJson(item));
        return a;
    }
    yyjson::writer::object members;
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

// The waits that PollingWait was asked for, in seconds, while recording.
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
        const auto p = libvek::detail::ParseUrl(url);
        return nb::make_tuple(p.scheme, p.host, p.port, p.path, p.user, p.password);
    });
    t.def("mask_url_password", [](const std::string& url) { return libvek::detail::MaskUrlPassword(url); });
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
                httplib::Headers list(headers->begin(), headers->end());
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
                libvek::detail::SleepFor(wait);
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
    t.def("sigint_guard_use_count", &libvek::detail::SigintGuard::UseCount);
    // From now on every PollingWait is recorded and lasts `scale` times as long.
    t.def("record_polling_waits", [](double scale) {
        {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.clear();
        }
        libvek::detail::SetPollingWaitHook([scale](std::chrono::nanoseconds wait) {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.push_back(std::chrono::duration<double>(wait).count());
            return std::chrono::duration_cast<std::chrono::nanoseconds>(wait * scale);
        });
    }, "scale"_a);
    t.def("stop_recording_polling_waits", [] { libvek::detail::SetPollingWaitHook({}); });
    t.def("recorded_polling_waits", [] {
        std::lock_guard lock(Waits().mutex);
        return Waits().seconds;
    });

    // JSON.
    t.def("json_read_record", [](const std::string& text) { return ResultToPython(yyjson::reader::read(text).get<TestResult>()); });
    t.def("json_read_response", [](const std::string& text) {
        return ResultToPython(libvek::detail::ReadJsonResponse(text, [](const yyjson::reader::value& v) {
            TestResult r = v.get<TestResult>();
            v.at("version");
            return r;
        }));
    });
    t.def("json_read_compact", [](const std::string& text) { return yyjson::reader::read(text).write(); });
    t.def("json_lookup", [](const std::string& text, const std::string& key) { return yyjson::reader::read(text).at(key).write(); });
    t.def("json_write", [](nb::handle value, bool pretty) {
        return yyjson::writer::write(FromPythonJson(value), pretty ? yyjson::writer::write_flag::pretty : yyjson::writer::write_flag::compact).str();
    }, "value"_a, "pretty"_a = false);
    t.def("json_mask", [](nb::handle value) {
        yyjson::writer::value v = FromPythonJson(value);
        libvek::detail::MaskSensitiveValues(v);
        return yyjson::writer::write(v).str();
    });
    t.def("poly_terms_json", [](const libvek::Poly& poly) { return libvek::detail::PolyTermsJson(poly).text.str(); });
    t.def("write_poly_terms", [](const libvek::Poly& poly, const std::string& key) {
        yyjson::writer::value root = yyjson::writer::value::make_object();
        root.add("first", 1);
        libvek::detail::WritePolyTerms(poly, root, key);
        return yyjson::writer::write(root).str();
    });
    t.def("fill_dense_matrix", [](const libvek::Poly& poly, std::uint64_t n) {
        auto dense = libvek::detail::DenseObjective::Zero(n);
        libvek::detail::FillDenseMatrix(poly, dense);
        return nb::make_tuple(dense.constant, dense.values);
    });
    t.def("write_json_file", [](const std::filesystem::path& path, const std::string& text) {
        libvek::detail::WriteJsonFile(path, yyjson::json_string(text));
    });
    t.def("write_text_file", &libvek::detail::WriteTextFile);
    t.def("gzip_compress", [](nb::bytes data) {
        return Bytes(libvek::detail::GzipCompress(std::string_view(data.c_str(), data.size())));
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

}  // namespace orvane

#endif
