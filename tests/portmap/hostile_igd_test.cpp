// Gateways that point elsewhere or answer badly (scripted on loopback): our
// requests go only to the host that served the description, and only the
// action's own response counts as a mapping.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/base/curl_transfer.h"
#include "portmap/port_mapper.h"
#include "portmap/ssdp_search.h"
#include "tests/portmap/portmap_test_support.h"

namespace zl {
namespace {

using test::EventRecorder;
using test::RecordingListener;
using test::ScriptServer;
using Events = std::vector<std::pair<std::string, std::string>>;

ScriptServer Hostile(const std::string& host, std::vector<std::string> options) {
    std::vector<std::string> args = {"python3", std::string(ZL_SOURCE_DIR) + "/tests/portmap/hostile_igd.py", "--host",
                                     host};
    args.insert(args.end(), options.begin(), options.end());
    return ScriptServer(args);
}

std::string HostPort(const ScriptServer& s, const std::string& host) { return host + ":" + std::to_string(s.Port()); }

int Count(const ScriptServer& s, const char* what) {
    CurlRequest request;
    request.url = s.Url(what);
    const CurlAnswer answer = CurlTransfer(request);
    if (!answer.transferred) return -1;
    return std::atoi(answer.body.c_str());
}
int Posts(const ScriptServer& s) { return Count(s, "/posts"); }

struct Outcome {
    std::vector<int32_t> discovered;
    std::vector<int32_t> finished;
    Events events;
};

Outcome MapWith(PortForwardSettings forward) {
    EventRecorder events;
    RecordingListener observer;
    PortMapperSettings settings;
    settings.start = 45200;
    settings.port_in_use = [](uint16_t) { return false; };
    settings.local_address = "10.77.0.2";
    settings.forward = std::move(forward);
    settings.forward.report_event = events.Sink();
    PortMapper mapper(settings, &observer);
    EXPECT_EQ(mapper.ChooseAndMapPort(), 45201);
    EXPECT_TRUE(mapper.WaitForMapping(20000));
    return {observer.Params(kDiscoveryFinished), observer.Params(kMappingFinished), events.Events()};
}

Outcome MapWith(const std::string& description_url) {
    PortForwardSettings forward;
    forward.description_url = description_url;
    return MapWith(forward);
}

// The search goes to a responder on loopback instead of the multicast group.
Outcome MapBySearch(const ScriptServer& responder) {
    PortForwardSettings forward;
    forward.ssdp_address = "127.0.102.3";
    forward.ssdp_port = uint16_t(responder.Port());
    forward.search_ms = 300;
    return MapWith(forward);
}

ScriptServer Responder(const std::string& host, const std::string& location) {
    return ScriptServer({"python3", std::string(ZL_SOURCE_DIR) + "/tests/portmap/ssdp_responder.py", "--host", host,
                         "--location", location});
}

const Events kRefused = {{"11500105", "IGD设备已找到，但是uPnP依然失败"}};

TEST(HostileGateway, RequestsGoOnlyToTheHostThatServedTheDescription) {
    // The other host would accept the mapping: it must never be asked.
    ScriptServer other = Hostile("127.0.102.2", {"--reply", "ok"});
    const std::string elsewhere = HostPort(other, "127.0.102.2");
    const std::pair<const char*, std::string> cases[] = {
        {"--control-host", elsewhere},
        {"--urlbase", elsewhere},
        // Our own host and port in front as a user part: the request would still go elsewhere.
        {"--control-host", "USERHOST@" + elsewhere},
    };
    for (const auto& [option, value] : cases) {
        ScriptServer gateway = Hostile("127.0.102.1", {option, value, "--reply", "ok"});
        const Outcome run = MapWith(gateway.Url("/rootDesc.xml"));
        EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardFailed})) << option;
        EXPECT_EQ(run.events, kRefused) << option;
        EXPECT_EQ(Posts(other), 0) << option;
        EXPECT_EQ(Posts(gateway), 0) << option;
    }
    // An absolute control URL on the describing host itself is fine.
    ScriptServer gateway = Hostile("127.0.102.1", {"--reply", "ok"});
    ScriptServer same = Hostile("127.0.102.1", {"--control-host", HostPort(gateway, "127.0.102.1"), "--reply", "ok"});
    const Outcome run = MapWith(same.Url("/rootDesc.xml"));
    EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardOk}));
    EXPECT_EQ(Posts(gateway), 1);
}

TEST(HostileGateway, SearchAnswersCountOnlyOnTheHostThatAnswered) {
    ScriptServer gateway = Hostile("127.0.102.1", {"--reply", "ok"});
    const std::string location = gateway.Url("/rootDesc.xml");
    {
        // An answer from 127.0.102.3 naming a description on 127.0.102.1: nothing
        // is fetched there, and the mapping thread's second search finds nothing either.
        ScriptServer responder = Responder("127.0.102.3", location);
        const Outcome run = MapBySearch(responder);
        EXPECT_EQ(run.discovered, (std::vector<int32_t>{kPortForwardFailed}));
        EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardFailed}));
        EXPECT_EQ(Count(gateway, "/gets"), 0);
        EXPECT_EQ(Posts(gateway), 0);
    }
    // The same answer from the gateway's own host is used.
    ScriptServer responder = Responder("127.0.102.1", location);
    PortForwardSettings forward;
    forward.ssdp_address = "127.0.102.1";
    forward.ssdp_port = uint16_t(responder.Port());
    forward.search_ms = 300;
    const Outcome run = MapWith(forward);
    EXPECT_EQ(run.discovered, (std::vector<int32_t>{kPortForwardOk}));
    EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardOk}));
    EXPECT_EQ(Posts(gateway), 1);
}

TEST(HostileGateway, SearchAnswersAreParsedStrictly) {
    const std::string st = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
    EXPECT_EQ(ParseSsdpAnswer("HTTP/1.1 200 OK\r\n" + st + "Location: http://10.0.0.1:5000/d.xml\r\n\r\n"),
              "http://10.0.0.1:5000/d.xml");
    EXPECT_FALSE(ParseSsdpAnswer("HTTP/1.1 404 Not Found\r\n" + st + "LOCATION: http://10.0.0.1/d.xml\r\n\r\n"));
    EXPECT_FALSE(ParseSsdpAnswer("HTTP/1.1 2000 OK\r\n" + st + "LOCATION: http://10.0.0.1/d.xml\r\n\r\n"));
    EXPECT_FALSE(ParseSsdpAnswer("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1/d\r\n\r\n"));
    EXPECT_FALSE(ParseSsdpAnswer("HTTP/1.1 200 OK\r\n" + st + "LOCATION: file:///etc/passwd\r\n\r\n"));
    EXPECT_FALSE(ParseSsdpAnswer("NOTIFY * HTTP/1.1\r\n" + st + "LOCATION: http://10.0.0.1/d.xml\r\n\r\n"));
    EXPECT_FALSE(ParseSsdpAnswer("HTTP/1.1 200 OK\r\n" + st));
    EXPECT_FALSE(ParseSsdpAnswer(""));
}

TEST(HostileGateway, OnlyTheActionResponseIsAMapping) {
    struct Case {
        const char* reply;
        int32_t finished;
    } cases[] = {
        {"ok", kPortForwardOk},
        {"fault", kPortForwardFailed},
        // Error pages and empty answers carry no errorCode, yet map nothing.
        {"html500", kPortForwardFailed},
        {"html404", kPortForwardFailed},
        {"empty200", kPortForwardFailed},
    };
    for (const Case& c : cases) {
        ScriptServer gateway = Hostile("127.0.102.1", {"--reply", c.reply});
        const Outcome run = MapWith(gateway.Url("/rootDesc.xml"));
        EXPECT_EQ(run.finished, (std::vector<int32_t>{c.finished})) << c.reply;
        const Events mapped = {{"11390000", ""}};
        EXPECT_EQ(run.events, c.finished == kPortForwardOk ? mapped : kRefused) << c.reply;
        EXPECT_EQ(Posts(gateway), 1) << c.reply;
    }
}

TEST(HostileGateway, EndlessAnswersAreCutOff) {
    // An endless description: nothing is kept beyond a small limit, and the
    // stream is abandoned rather than read to its end.
    ScriptServer endless = Hostile("127.0.102.1", {"--huge"});
    Outcome run = MapWith(endless.Url("/rootDesc.xml"));
    EXPECT_EQ(run.discovered, (std::vector<int32_t>{kPortForwardFailed}));
    EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardFailed}));
    EXPECT_EQ(Count(endless, "/complete"), 0);
    EXPECT_EQ(Posts(endless), 0);
    // An endless SOAP answer is no mapping.
    ScriptServer gateway = Hostile("127.0.102.1", {"--reply", "huge"});
    run = MapWith(gateway.Url("/rootDesc.xml"));
    EXPECT_EQ(run.finished, (std::vector<int32_t>{kPortForwardFailed}));
    EXPECT_EQ(Posts(gateway), 1);
    EXPECT_EQ(Count(gateway, "/complete"), 0);
}

TEST(HostileGateway, UrlHostsAndSoapReplies) {
    EXPECT_EQ(UrlHost("http://127.0.102.1:5000/ctl"), "127.0.102.1");
    EXPECT_EQ(UrlHost("http://Router.LAN/ctl"), "router.lan");
    EXPECT_EQ(UrlHost("http://[fe80::1]:80/x"), "[fe80::1]");
    EXPECT_EQ(UrlHost("http://a@b/x"), "");
    // curl would take "10.0.0.1:5000" as a user and connect to 10.0.0.2.
    EXPECT_EQ(UrlHost("http://10.0.0.1:5000@10.0.0.2/ctl"), "");
    EXPECT_EQ(UrlHost("http://10.0.0.1:5000\\@10.0.0.2/ctl"), "");
    EXPECT_EQ(UrlHost("http://10.0.0.1:5000/ctl@x"), "10.0.0.1");
    EXPECT_EQ(UrlHost("/relative"), "");
    EXPECT_TRUE(SameUrlHost("http://10.0.0.1:5000/a", "http://10.0.0.1:49152/b"));
    EXPECT_FALSE(SameUrlHost("http://10.0.0.1:5000/a", "http://10.0.0.2:5000/a"));
    EXPECT_FALSE(SameUrlHost("http://10.0.0.1@10.0.0.2/a", "http://10.0.0.1/a"));

    int code = 0;
    EXPECT_TRUE(IsSoapActionResponse("<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>",
                                     "AddPortMapping", &code));
    EXPECT_FALSE(IsSoapActionResponse("<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
                                      "</UPnPError></detail></s:Fault></s:Body></s:Envelope>",
                                      "AddPortMapping", &code));
    EXPECT_EQ(code, 718);
    EXPECT_FALSE(IsSoapActionResponse("<s:Envelope><s:Body><u:DeletePortMappingResponse/></s:Body></s:Envelope>",
                                      "AddPortMapping", &code));
    EXPECT_FALSE(IsSoapActionResponse("<s:Envelope><s:Body><u:AddPortMappingResp", "AddPortMapping", &code));
    EXPECT_FALSE(IsSoapActionResponse("", "AddPortMapping", &code));
    EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace zl
