#include "services/skill_specs.h"

#include <optional>
#include <unordered_set>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/text.h"
#include "common/text_form.h"
#include "common/unicode_text.h"
#include "logging/logger.h"
#include "services/http_client.h"

namespace services {
namespace {

using common::json::Json;

bool blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// An object whose "skills" is an array with at least one element.
bool usable(const Json& document) {
    if (!document.is_object()) return false;
    const auto skills = document.find("skills");
    return skills != document.end() && skills->is_array() && !skills->empty();
}

// The copy's text when it is a usable document. A copy that is there but is
// not one (unreadable, too large, not UTF-8, not such a document) is kept
// aside and counts as missing: it is never served, and the next fetch writes
// a new one.
std::optional<std::string> read_copy(const std::filesystem::path& path) {
    auto text = common::read_file_bounded(path, kMaxSkillSpecsBytes);
    std::string failure;
    if (!text) {
        if (text.error().kind == common::FileReadError::Kind::Missing) return std::nullopt;
        failure = text.error().text;
    } else if (!common::valid_utf8(*text)) {
        failure = "not UTF-8";
    } else if (auto parsed = common::json::parse_last_wins(*text, kMaxSkillSpecsBytes); !parsed) {
        failure = parsed.error();
    } else if (!usable(*parsed)) {
        failure = "no skills";
    } else {
        return std::move(*text);
    }
    if (auto kept = common::keep_aside(path)) {
        LOG_WARN(kSkillSpecsTarget, "[SKILL_SPECS] {} not used: {}; kept as {}", path.filename().string(), failure,
                 kept->filename().string());
    } else {
        LOG_WARN(kSkillSpecsTarget, "[SKILL_SPECS] {} not used: {}; not kept aside: {}", path.filename().string(),
                 failure, kept.error());
    }
    return std::nullopt;
}

bool fresh(const std::filesystem::path& path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return false;
    const auto written_at = std::chrono::file_clock::to_sys(written);
    const auto now = std::chrono::system_clock::now();
    return written_at <= now && now - written_at < kSkillSpecsFreshFor;
}

std::optional<std::string> request_body(const SkillSpecsSource& source, std::string_view locale) {
    if (!source.client || source.base_url.empty()) return std::nullopt;
    HttpRequest request;
    request.url = service_url(source.base_url, "/api/" + form_encode(locale) + "/skills?limit=5000");
    request.timeout = kSkillSpecsTimeout;
    request.max_body_bytes = kMaxSkillSpecsBytes;
    // The status is not looked at: an error page is judged like any body.
    request.read_error_body = true;
    auto reply = source.client->send(request);
    if (!reply || reply->body_state != BodyState::Complete) return std::nullopt;
    std::string body = common::utf8_lossy(reply->body);
    if (blank(body)) return std::nullopt;
    return body;
}

// The new document's skills, then the old copy's objects whose string code
// the new one lacks; the new text as received when the old copy has no list.
std::string merged(Json document, const std::string& new_text, std::string_view old_text) {
    auto old = common::json::parse_last_wins(old_text, kMaxSkillSpecsBytes);
    if (!old || !old->is_object()) return new_text;
    const auto old_skills = old->find("skills");
    if (old_skills == old->end() || !old_skills->is_array()) return new_text;
    Json& skills = document["skills"];
    std::unordered_set<std::string> codes;
    for (const Json& skill : skills) {
        if (!skill.is_object()) continue;
        if (auto code = skill.find("code"); code != skill.end() && code->is_string()) codes.insert(code->get<std::string>());
    }
    for (Json& skill : *old_skills) {
        if (!skill.is_object()) continue;
        const auto code = skill.find("code");
        if (code == skill.end() || !code->is_string() || codes.contains(code->get<std::string>())) continue;
        skills.push_back(std::move(skill));
    }
    return encode_skill_cache_json(document);
}

}  // namespace

std::filesystem::path skill_cache_path(const std::filesystem::path& data_folder, std::string_view locale) {
    return data_folder / ("skills_" + std::string(locale) + ".json");
}

std::string encode_skill_cache_json(const Json& document) {
    // Objects keep their members in key order, so the plain compact dump is
    // already sorted.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> fetch_skill_specs(const SkillSpecsSource& source, std::string_view locale) {
    const auto path = skill_cache_path(source.data_folder, locale);
    if (fresh(path)) {
        if (auto copy = read_copy(path)) return std::move(*copy);
    }

    std::optional<std::string> new_text;
    std::optional<Json> new_document;
    if (auto body = request_body(source, locale)) {
        auto parsed = common::json::parse_last_wins(*body, kMaxSkillSpecsBytes);
        if (parsed && usable(*parsed)) {
            LOG_INFO(kSkillSpecsTarget, "[SKILL_SPECS] fetched {} bytes from movrix", body->size());
            new_text = std::move(*body);
            new_document = std::move(*parsed);
        } else {
            LOG_WARN(kSkillSpecsTarget, "[SKILL_SPECS] movrix returned no usable skills; keeping cache");
        }
    }

    auto old_text = read_copy(path);
    if (!new_text) {
        if (old_text) return std::move(*old_text);
        return fail(std::string(kSkillSpecsFetchFailed));
    }
    std::string result = old_text ? merged(std::move(*new_document), *new_text, *old_text) : std::move(*new_text);
    // A copy that cannot be written only costs a request next time.
    if (auto written = common::replace_file_atomically(path, result); !written) {
        LOG_WARN(kSkillSpecsTarget, "[SKILL_SPECS] could not write {}: {}", path.string(), written.error());
    }
    return result;
}

}  // namespace services
