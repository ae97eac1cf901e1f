/*
 * Checks how a skill list is chosen between a cache file per locale and a web service. A young,
 * usable copy is served without a request; otherwise the service is asked and its reply is stored,
 * merged with the old list if there is one. When the service gives nothing usable, an old copy is
 * served unchanged, and without one the call fails. Tests prepare a state in a fixed order: write
 * the cache file, set its age, then fetch.
 */
#include "services/skill_specs.h"

#include <gtest/gtest.h>

#include "logging/startup_fixture.h"
#include "services/http_client.h"
#include "services/local_web_service.h"

namespace services {
namespace {

using common::json::Json;
using namespace startup_test;
using namespace std::chrono_literals;

// Must come after write_file(), since writing sets the file time to now. A negative age puts the
// time in the future.
void age_file(const fs::path& path, std::chrono::system_clock::duration age) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - age));
}

class SkillSpecsFetch : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fresh_folder("skill_specs");
        client_ = *create_http_client();
        // client_.get() hands over a bare pointer, so client_ has to stay alive as long as source_
        // is used.
        source_ = SkillSpecsSource{client_.get(), web_.base_url(), folder_};
    }
    void answer(int status, std::string body, std::string type = "application/json") {
        // Status, body and type are captured by value, as the handler runs later on a server
        // thread. It stays in force until the next answer() call.
        web_.set_handler([=](const testing::SeenRequest&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, type);
        });
    }
    fs::path cache(const char* locale) const { return skill_cache_path(folder_, locale); }

    testing::LocalWebService web_;
    fs::path folder_;
    std::shared_ptr<HttpClient> client_;
    SkillSpecsSource source_;
};

TEST_F(SkillSpecsFetch, AgeDecidesWhetherTheServiceIsAsked) {
    const std::string reply = R"({"skills": [{"code": "1", "name": "New"}]})";
    answer(200, reply);
    write_file(cache("en"), R"({"skills":[{"code":"1","name":"Old"}]})");

    // Just under a day old: the copy is served as it is, with no request and its file time
    // untouched.
    age_file(cache("en"), 23h + 59min);
    const auto kept_time = fs::last_write_time(cache("en"));
    EXPECT_EQ(fetch_skill_specs(source_, "en").value_or(""), R"({"skills":[{"code":"1","name":"Old"}]})");
    EXPECT_EQ(web_.count("GET"), 0u);
    EXPECT_EQ(fs::last_write_time(cache("en")), kept_time);

    // At 24 hours a copy is already too old, and one dated in the future is not taken as fresh
    // either. The old copy is written anew in each round because the fetch before it replaced the
    // file.
    for (auto age : {std::chrono::system_clock::duration(24h), std::chrono::system_clock::duration(-1h)}) {
        write_file(cache("en"), R"({"skills":[{"code":"1","name":"Old"}]})");
        age_file(cache("en"), age);
        web_.clear();
        // The reply has blanks after its colons and this text has none: merging with the old copy
        // writes the document out again in compact form. Code 1 is in both lists, and the reply's
        // entry wins.
        EXPECT_EQ(fetch_skill_specs(source_, "en").value_or(""), R"({"skills":[{"code":"1","name":"New"}]})");
        ASSERT_EQ(web_.count("GET"), 1u);
        EXPECT_EQ(web_.requests()[0].target, "/api/en/skills?limit=5000");
    }

    // A fresh blank copy is no copy; with the service failing too, the error.
    write_file(cache("en"), " \n ");
    answer(500, "");
    auto failed = fetch_skill_specs(source_, "en");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kSkillSpecsFetchFailed);
}

// A fresh copy that is no usable document is never the answer: it is kept
// aside and counts as missing, whether the service then answers or not.
TEST_F(SkillSpecsFetch, AnInvalidCopyIsKeptAsideAndNotServed) {
    LogCapture log(folder_);
    const std::string reply = R"({"skills":[{"code":"1","name":"New"}]})";
    // An empty list, a text cut short, a top-level array, and a string in place of the list that
    // is not even valid UTF-8.
    const std::string invalid[] = {R"({"skills":[]})", R"({"skills":[{"code":"1"})", "[1,2]", "{\"skills\":\"\xff\"}"};
    for (const auto& copy : invalid) {
        SCOPED_TRACE(copy);
        for (bool service_up : {false, true}) {
            // Copies set aside in earlier rounds are removed, so that the single one expected
            // below belongs to this round.
            for (const auto& entry : fs::directory_iterator(folder_)) {
                if (entry.path().filename().string().starts_with("skills_en.json.corrupt-")) fs::remove(entry.path());
            }
            answer(service_up ? 200 : 500, service_up ? reply : "");
            write_file(cache("en"), copy);
            auto answered = fetch_skill_specs(source_, "en");
            if (service_up) {
                EXPECT_EQ(answered.value_or(""), reply);
                EXPECT_EQ(read_file(cache("en")), reply);
            } else {
                ASSERT_FALSE(answered);
                EXPECT_EQ(answered.error(), kSkillSpecsFetchFailed);
                EXPECT_FALSE(fs::exists(cache("en")));
            }
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(folder_)) {
                if (entry.path().filename().string().starts_with("skills_en.json.corrupt-")) aside.push_back(entry.path());
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside.front()), copy);
            fs::remove(cache("en"));
        }
    }
    // Four copies, each tried with the service down and up, make eight lines.
    EXPECT_EQ(log.matching("[SKILL_SPECS] skills_en.json not used:").size(), 8u);
}

TEST_F(SkillSpecsFetch, UnusableRepliesKeepTheOldCopy) {
    LogCapture log(folder_);
    const std::string old_copy = R"({"skills":[{"code":"9"}]})";
    for (auto [status, body] : {std::pair{200, std::string(R"({"skills": []})")},
                                std::pair{502, std::string("<html><body>Bad gateway</body></html>")}}) {
        answer(status, body, "text/html");
        // There is no copy yet, so an unusable reply leaves only the error, and no file may be
        // created from it.
        auto none = fetch_skill_specs(source_, "de");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), kSkillSpecsFetchFailed);
        EXPECT_FALSE(fs::exists(cache("de")));

        write_file(cache("de"), old_copy);
        age_file(cache("de"), 72h);
        const auto old_time = fs::last_write_time(cache("de"));
        EXPECT_EQ(fetch_skill_specs(source_, "de").value_or(""), old_copy);
        EXPECT_EQ(fs::last_write_time(cache("de")), old_time) << "not rewritten: the next call asks again";
        fs::remove(cache("de"));
    }
    // Two replies, each fetched once without a copy and once with an old one, make four lines.
    EXPECT_EQ(log.matching("[SKILL_SPECS] movrix returned no usable skills; keeping cache").size(), 4u);

    // No service at all: old copy or error, nothing logged.
    SkillSpecsSource offline{client_.get(), "", folder_};
    EXPECT_FALSE(fetch_skill_specs(offline, "de"));
    write_file(cache("de"), old_copy);
    age_file(cache("de"), 72h);
    EXPECT_EQ(fetch_skill_specs(offline, "de").value_or(""), old_copy);
    EXPECT_EQ(log.matching("[SKILL_SPECS]").size(), 4u);
}

TEST_F(SkillSpecsFetch, NewReplyIsWrittenAsReceivedOrMergedWithTheOldCopy) {
    LogCapture log(folder_);
    Json reply = {{"total", 10}, {"skills", Json::array()}};
    for (int i = 0; i < 10; ++i) reply["skills"].push_back({{"name", "n" + std::to_string(i)}, {"code", std::to_string(i)}});
    reply["skills"].push_back("not an object");
    // Built by hand with indentation and with zeta ahead of skills, so that parsing the text and
    // writing it again would change it. Only a reply stored untouched passes the comparison below.
    const std::string reply_text = "{\n  \"zeta\": 1,\n  \"skills\": " + reply["skills"].dump(2) + "\n}";
    answer(200, reply_text);

    EXPECT_EQ(fetch_skill_specs(source_, "en").value_or(""), reply_text);
    EXPECT_EQ(read_file(cache("en")), reply_text) << "byte for byte";
    EXPECT_EQ(log.matching("[SKILL_SPECS] fetched " + std::to_string(reply_text.size()) + " bytes from movrix").size(),
              1u);

    // Twelve old skills, two of whose codes the reply lacks; a numeric code
    // and a non-object are dropped; two old entries of one code both stay.
    Json old = {{"skills", Json::array()}, {"old", true}};
    for (int i = 0; i < 10; ++i) old["skills"].push_back({{"code", std::to_string(i)}, {"name", "old"}});
    old["skills"].push_back({{"code", "a"}, {"z", 1}, {"b", 2}});
    old["skills"].push_back({{"code", "b"}});
    old["skills"].push_back({{"code", "b"}, {"second", true}});
    old["skills"].push_back({{"code", 7}});
    old["skills"].push_back(5);
    write_file(cache("en"), old.dump());
    age_file(cache("en"), 25h);
    const std::string merged = fetch_skill_specs(source_, "en").value_or("");
    // The reply sets the top level, so zeta stays and old goes. Its eleven entries come first, the
    // bare string among them, since only old entries are filtered. Then follow the old entries
    // whose code the reply lacks, one a and two b, which makes 14.
    Json expected = {{"zeta", 1}, {"skills", reply["skills"]}};
    expected["skills"].push_back({{"code", "a"}, {"z", 1}, {"b", 2}});
    expected["skills"].push_back({{"code", "b"}});
    expected["skills"].push_back({{"code", "b"}, {"second", true}});
    EXPECT_EQ(merged, expected.dump());
    EXPECT_NE(merged.find(R"({"b":2,"code":"a","z":1})"), std::string::npos) << "sorted, compact";
    EXPECT_EQ(read_file(cache("en")), merged);

    // An old copy without a list: the reply as received.
    write_file(cache("en"), R"({"skills": {}})");
    age_file(cache("en"), 25h);
    EXPECT_EQ(fetch_skill_specs(source_, "en").value_or(""), reply_text);
}

TEST_F(SkillSpecsFetch, LocaleLetterCaseGivesItsOwnFileAndPath) {
    answer(200, R"({"skills":[{"code":"1"}]})");
    ASSERT_TRUE(fetch_skill_specs(source_, "EN"));
    // The copy just written for EN is fresh, so a lookup that ignored letter case would find it
    // here and send no second request.
    ASSERT_TRUE(fetch_skill_specs(source_, "en"));
    ASSERT_EQ(web_.requests().size(), 2u);
    EXPECT_EQ(web_.requests()[0].path, "/api/EN/skills");
    EXPECT_EQ(web_.requests()[1].path, "/api/en/skills");
    EXPECT_TRUE(fs::exists(folder_ / "skills_EN.json"));
    EXPECT_TRUE(fs::exists(folder_ / "skills_en.json"));
}

}  // namespace
}  // namespace services
