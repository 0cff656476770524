// Time of one status poll's parsing for a stack of 200 containers: container IDs from the compose
// "ps" output, enrichment with the "inspect" output, and the status rows, against nlohmann's plain
// parse of the same bytes.
#include "config/status_parsing.h"

#include <QElapsedTimer>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarnis;
using ojson = nlohmann::ordered_json;

namespace {

// Five service names cycle across the containers, so 200 containers give 40 of each service, and
// the published ports run from 46000 to 46199.
constexpr int CONTAINERS = 200;
// Each timed step runs this many times and the median is reported, so a few slow rounds do not
// move the figure.
constexpr int ROUNDS = 40;

// Builds a reproducible 64-character lowercase hex string. Seed and salt are mixed into a start
// value. Each of the 64 steps then advances a multiply-and-add update in unsigned 32-bit
// arithmetic, which wraps on overflow, and takes bits 16 to 19 as one digit. Different salts give
// the container ID, image ID, config hash and overlay paths of one container different strings.
std::string hex_id(int seed, int salt) {
    static const char digits[] = "0123456789abcdef";
    std::string id;
    unsigned value = unsigned(seed) * 2654435761u + unsigned(salt) * 40503u + 1u;
    for (int i = 0; i < 64; ++i) {
        value = value * 1103515245u + 12345u;
        id += digits[(value >> 16) & 15];
    }
    return id;
}

// The three inputs of one poll: ps as newline-separated JSON objects, ps as a single JSON array of
// a shorter record shape, and the inspect array. Both ps forms describe the same 200 containers.
struct Sample {
    std::string ps_lines;
    std::string ps_array;
    std::string inspect;
};

// Records shaped like the output of Docker 28 and Compose 2.29 for a running stack.
Sample make_sample() {
    Sample sample;
    // ordered_json keeps keys in insertion order, so the dumps and the Labels string come out in
    // the order written below.
    ojson inspect = ojson::array();
    ojson ps_array = ojson::array();
    const char* services[] = {"mongodb", "api", "ingestion", "web", "tarnis-remote-gateway"};
    // Container i gets service services[i % 5]. For example, i = 7 is ingestion, named
    // tarnis-ingestion-8, with the registry image and published port 46007.
    for (int i = 0; i < CONTAINERS; ++i) {
        const std::string service = services[i % 5];
        const std::string id = hex_id(i, 1);
        const std::string image_id = "sha256:" + hex_id(i, 2);
        const std::string name = "tarnis-" + service + "-" + std::to_string(i + 1);
        // Three image shapes: a short official name for mongodb, a registry with a port and a
        // v-prefixed tag for ingestion, and a latest tag for the other three services.
        const std::string image = i % 5 == 0   ? "mongo:7.0"
                                  : i % 5 == 2 ? "registry.local:5000/tarnis/ingestion:v2.0.1"
                                               : "ghcr.io/hollowmark/tarnis-" + service + ":latest";
        ojson labels = {
            {"com.docker.compose.config-hash", hex_id(i, 3)},
            {"com.docker.compose.container-number", std::to_string(i + 1)},
            {"com.docker.compose.depends_on", "mongodb:service_healthy:false"},
            {"com.docker.compose.image", image_id},
            {"com.docker.compose.oneoff", "False"},
            {"com.docker.compose.project", "tarnis"},
            {"com.docker.compose.project.config_files",
             "/home/tarnis/Tarnis-Deploy/docker/docker-compose.yml"},
            {"com.docker.compose.project.working_dir", "/home/tarnis/Tarnis-Deploy/docker"},
            {"com.docker.compose.service", service},
            {"com.docker.compose.version", "2.29.7"},
            {"org.opencontainers.image.source", "https://github.com/hollowmark/tarnis"},
        };
        // Only the api containers (i % 5 == 1) carry a version label. Because labels is ordered,
        // it lands after all the others.
        if (i % 5 == 1) {
            labels["org.opencontainers.image.version"] = "1.4.0";
        }
        // In the ps lines the labels appear as one comma-joined key=value string, while the
        // inspect record below keeps them as an object.
        std::string label_text;
        for (const auto& [key, value] : labels.items()) {
            label_text += (label_text.empty() ? "" : ",") + key + "=" + value.get<std::string>();
        }
        ojson env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                     "TZ=Europe/Berlin", "TARNIS_DEPLOY_ROOT=/home/tarnis/Tarnis-Deploy"};
        // Only the mongodb containers carry a version in their environment; none of them has a
        // version label.
        if (i % 5 == 0) {
            env.push_back("MONGO_VERSION=7.0.14");
        }
        // The ps output names each container by this 12-character prefix, while the inspect record
        // carries all 64 characters.
        const std::string short_id = id.substr(0, 12);
        ojson publishers = ojson::array(
            {{{"URL", "0.0.0.0"}, {"TargetPort", 8080}, {"PublishedPort", 46000 + i}, {"Protocol", "tcp"}}});
        ojson ps = {
            {"Command", "\"/entrypoint.sh run\""},
            {"CreatedAt", "2024-10-01 09:12:44 +0200 CEST"},
            {"ExitCode", 0},
            {"Health", "healthy"},
            {"ID", short_id},
            {"Image", image},
            {"Labels", label_text},
            {"LocalVolumes", "1"},
            {"Mounts", "tarnis_data"},
            {"Name", name},
            {"Names", name},
            {"Networks", "tarnis_default"},
            {"Ports", "0.0.0.0:" + std::to_string(46000 + i) + "->8080/tcp"},
            {"Project", "tarnis"},
            {"Publishers", publishers},
            {"RunningFor", "3 hours ago"},
            {"Service", service},
            {"Size", "0B"},
            {"State", "running"},
            {"Status", "Up 3 hours (healthy)"},
        };
        // Each record becomes one compact line ending in a newline, which the bare line-by-line
        // parse in measure uses to find each record's end.
        sample.ps_lines += ps.dump() + "\n";
        // The array form keeps fewer fields and gives Created as a number rather than a date
        // string.
        ojson old = {{"ID", id},
                     {"Name", name},
                     {"Image", image},
                     {"Command", "/entrypoint.sh run"},
                     {"Project", "tarnis"},
                     {"Service", service},
                     {"Created", 1727766764},
                     {"State", "running"},
                     {"Status", "Up 3 hours"},
                     {"Health", "healthy"},
                     {"ExitCode", 0},
                     {"Publishers", publishers}};
        ps_array.push_back(old);
        const std::string folder = "/var/lib/docker/containers/" + id;
        // A full inspect record; its host, driver, mount and network fields make up most of the
        // bytes that both the poll and the bare parse must read.
        ojson record = {
            {"Id", id},
            {"Created", "2024-10-01T07:12:44.123456789Z"},
            {"Path", "/entrypoint.sh"},
            {"Args", {"run"}},
            {"State",
             {{"Status", "running"},
              {"Running", true},
              {"Paused", false},
              {"Restarting", false},
              {"OOMKilled", false},
              {"Dead", false},
              {"Pid", 4000 + i},
              {"ExitCode", 0},
              {"Error", ""},
              {"StartedAt", "2024-10-01T07:12:45.5Z"},
              {"FinishedAt", "0001-01-01T00:00:00Z"},
              {"Health",
               {{"Status", "healthy"},
                {"FailingStreak", 0},
                {"Log",
                 {{{"Start", "2024-10-01T10:12:40Z"},
                   {"End", "2024-10-01T10:12:41Z"},
                   {"ExitCode", 0},
                   {"Output", "ok\n"}}}}}}}},
            {"Image", image_id},
            {"ResolvConfPath", folder + "/resolv.conf"},
            {"HostnamePath", folder + "/hostname"},
            {"HostsPath", folder + "/hosts"},
            {"LogPath", folder + "/" + id + "-json.log"},
            {"Name", "/" + name},
            {"RestartCount", 0},
            {"Driver", "overlay2"},
            {"Platform", "linux"},
            {"MountLabel", ""},
            {"ProcessLabel", ""},
            {"AppArmorProfile", "docker-default"},
            {"ExecIDs", nullptr},
            {"HostConfig",
             {{"Binds", nullptr},
              {"ContainerIDFile", ""},
              {"LogConfig", {{"Type", "json-file"}, {"Config", ojson::object()}}},
              {"NetworkMode", "tarnis_default"},
              {"PortBindings", {{"8080/tcp", {{{"HostIp", ""}, {"HostPort", std::to_string(46000 + i)}}}}}},
              {"RestartPolicy", {{"Name", "unless-stopped"}, {"MaximumRetryCount", 0}}},
              {"AutoRemove", false},
              {"VolumeDriver", ""},
              {"VolumesFrom", nullptr},
              {"CapAdd", nullptr},
              {"CapDrop", nullptr},
              {"CgroupnsMode", "private"},
              {"Dns", ojson::array()},
              {"DnsOptions", ojson::array()},
              {"DnsSearch", ojson::array()},
              {"ExtraHosts", {"host.docker.internal:host-gateway"}},
              {"IpcMode", "private"},
              {"Privileged", false},
              {"ShmSize", 67108864},
              {"Runtime", "runc"},
              {"Memory", 0},
              {"NanoCpus", 0},
              {"CpuShares", 0},
              {"Ulimits", nullptr},
              {"MaskedPaths",
               {"/proc/asound", "/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi", "/sys/firmware"}},
              {"ReadonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}}}},
            {"GraphDriver",
             {{"Data",
               {{"LowerDir", "/var/lib/docker/overlay2/" + hex_id(i, 4) +
                                 "-init/diff:" + "/var/lib/docker/overlay2/" + hex_id(i, 5) + "/diff"},
                {"MergedDir", "/var/lib/docker/overlay2/" + hex_id(i, 4) + "/merged"},
                {"UpperDir", "/var/lib/docker/overlay2/" + hex_id(i, 4) + "/diff"},
                {"WorkDir", "/var/lib/docker/overlay2/" + hex_id(i, 4) + "/work"}}},
              {"Name", "overlay2"}}},
            {"Mounts",
             {{{"Type", "volume"},
               {"Name", "tarnis_data"},
               {"Source", "/var/lib/docker/volumes/tarnis_data/_data"},
               {"Destination", "/data"},
               {"Driver", "local"},
               {"Mode", "z"},
               {"RW", true},
               {"Propagation", ""}}}},
            {"Config",
             {{"Hostname", short_id},
              {"Domainname", ""},
              {"User", ""},
              {"AttachStdin", false},
              {"AttachStdout", true},
              {"AttachStderr", true},
              {"ExposedPorts", {{"8080/tcp", ojson::object()}}},
              {"Tty", false},
              {"OpenStdin", false},
              {"StdinOnce", false},
              {"Env", env},
              {"Cmd", {"run"}},
              {"Healthcheck",
               {{"Test", {"CMD-SHELL", "wget -qO- http://127.0.0.1:8080/health || exit 1"}},
                {"Interval", 10000000000LL},
                {"Timeout", 5000000000LL},
                {"Retries", 5}}},
              {"Image", image},
              {"Volumes", {{"/data", ojson::object()}}},
              {"WorkingDir", "/app"},
              {"Entrypoint", {"/entrypoint.sh"}},
              {"OnBuild", nullptr},
              {"Labels", labels}}},
            {"NetworkSettings",
             {{"Bridge", ""},
              {"SandboxID", hex_id(i, 6)},
              {"SandboxKey", "/var/run/docker/netns/" + short_id},
              {"Ports", {{"8080/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(46000 + i)}}}}}},
              {"Networks",
               {{"tarnis_default",
                 {{"IPAMConfig", nullptr},
                  {"Links", nullptr},
                  {"Aliases", {name, service}},
                  {"MacAddress", "02:42:ac:12:00:02"},
                  {"DriverOpts", nullptr},
                  {"NetworkID", hex_id(0, 7)},
                  {"EndpointID", hex_id(i, 8)},
                  {"Gateway", "172.18.0.1"},
                  {"IPAddress", "172.18.0.2"},
                  {"IPPrefixLen", 16},
                  {"IPv6Gateway", ""},
                  {"GlobalIPv6Address", ""},
                  {"GlobalIPv6PrefixLen", 0},
                  {"DNSNames", {name, service, short_id}}}}}}}},
        };
        inspect.push_back(record);
    }
    sample.ps_array = ps_array.dump();
    // The inspect output is dumped with four-space indentation while both ps forms stay compact,
    // so the inspect text carries much more whitespace.
    sample.inspect = inspect.dump(4);
    return sample;
}

// Runs step ROUNDS times, timing each run on its own, and returns the middle of the sorted times.
// With 40 rounds that is index 20, the upper of the two middle values.
template <typename Step> double median_ms(Step step) {
    std::vector<double> times;
    for (int round = 0; round < ROUNDS; ++round) {
        QElapsedTimer timer;
        timer.start();
        step();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Prints one comparison for one ps form. It times a full poll (IDs, enrichment, rows) against
// nlohmann's plain parse of the same ps and inspect bytes, then times each of the three steps
// alone. ps_is_lines tells the bare parse whether ps holds one object per line or one array.
void measure(const char* form, const std::string& ps, const std::string& inspect, bool ps_is_lines) {
    const QString ps_text = QString::fromStdString(ps);
    const QString inspect_text = QString::fromStdString(inspect);
    qsizetype rows = 0;
    // The poll runs the three steps in order as one timed unit, and rows keeps the row count from
    // the last round.
    const double poll = median_ms([&] {
        const QStringList ids = compose_container_ids(ps_text);
        const QString enriched = enrich_compose_status(ps_text, inspect_text);
        // The ID count times zero adds nothing, so rows is the row count alone while the ID list
        // still feeds the expression.
        rows = parse_status_rows(enriched).size() + ids.size() * 0;
    });
    // Sums the sizes of everything the bare parse produced, across all rounds, so the parse
    // results are used.
    std::size_t values = 0;
    const double bare = median_ms([&] {
        if (ps_is_lines) {
            std::size_t start = 0;
            // Parses each line as its own document. The newline is always found because every
            // record ends with one, and start then steps past it until the whole string is used
            // up.
            while (start < ps.size()) {
                const std::size_t end = ps.find('\n', start);
                values += nlohmann::json::parse(ps.begin() + long(start), ps.begin() + long(end)).size();
                start = end + 1;
            }
        } else {
            values += nlohmann::json::parse(ps).size();
        }
        // Both forms also parse the whole inspect array, as the poll does.
        values += nlohmann::json::parse(inspect).size();
    });
    QString enriched;
    // These three must run in this order, because the rows step parses the text that the
    // enrichment step last stored in enriched.
    const double ids_ms = median_ms([&] { rows += compose_container_ids(ps_text).size() * 0; });
    const double enrich_ms = median_ms([&] { enriched = enrich_compose_status(ps_text, inspect_text); });
    StatusRows result;
    const double rows_ms = median_ms([&] { result = parse_status_rows(enriched); });
    // A ratio above 1 means the poll costs more than the plain parse of the same bytes.
    std::printf(
        "%-18s ps %7zu B, inspect %8zu B, %lld rows: %6.2f ms per poll, bare parse %6.2f ms, ratio %.2f\n",
        form, ps.size(), inspect.size(), static_cast<long long>(rows), poll, bare, poll / bare);
    std::printf("%-18s steps: IDs %.2f ms, enrichment %.2f ms, rows %.2f ms; versions", "", ids_ms, enrich_ms,
                rows_ms);
    // Prints the versions of up to five of the rows as a visible check of what the parse produced.
    for (qsizetype i = 0; i < 5 && i < result.size(); ++i) {
        std::printf(" %s", result[i].version.toUtf8().constData());
    }
    std::printf("\n");
    // A zero total would mean the bare parse produced no values, and this line reports that.
    if (values == 0) {
        std::printf("no values parsed\n");
    }
}

} // namespace

int main() {
    // One sample is built before any timing and shared by both forms, so both are measured against
    // the same inspect bytes.
    const Sample sample = make_sample();
    std::printf("%d containers, median of %d rounds\n", CONTAINERS, ROUNDS);
    measure("ps as JSON lines", sample.ps_lines, sample.inspect, true);
    measure("ps as one array", sample.ps_array, sample.inspect, false);
    return 0;
}
