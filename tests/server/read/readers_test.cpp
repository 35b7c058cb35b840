/*
 * Checks the readers that turn a request's query, path parameters, JSON body and multipart body
 * into typed values. Each returns a result that holds either the value or an error, and the error
 * carries its HTTP status in its report text. The tests read that status back through status_of,
 * so they pin the client error for malformed input as well as the decoded values.
 */
#include "server/read/json.h"
#include "server/read/multipart.h"
#include "server/read/query.h"

#include <gtest/gtest.h>

namespace tesvani::server::read {
namespace {

struct Page {
    std::int32_t page = 0;
    std::optional<std::string> order_by;
    std::optional<bool> deleted;
};

// nlohmann::json finds this function by argument-dependent lookup, so it has to stay in the
// namespace of Page. A missing page is an error, while the other two fields may be absent or null.
void from_json(const nlohmann::json& j, Page& out) {
    field(j, "page", out.page);
    optional_field(j, "order_by", out.order_by);
    optional_field(j, "deleted", out.deleted);
}

Request json_request(std::string body, std::string type = "application/json") {
    Request r;
    r.method = Method::Post;
    r.headers.push_back({"Content-Type", std::move(type)});
    r.body = std::move(body);
    return r;
}

// Goes through the report text, so a status shows here only if the outermost context carries it as
// a prefix; otherwise the result is 500.
int status_of(const error::Error& e) { return error::split_status(error::report(e.inner())).status; }

TEST(ServerRead, QueryDecodesAndTypesFields) {
    auto q = Query::parse("page=3&name=a+b%21&flag=true&big=99999999999&bad=1x&neg=-4&empty=");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->get("name"), "a b!");
    EXPECT_EQ(*q->i32("page").value(), 3);
    EXPECT_EQ(*q->i32("neg").value(), -4);
    EXPECT_FALSE(q->i32("absent").value().has_value());
    EXPECT_EQ(*q->boolean("flag").value(), true);
    EXPECT_EQ(*q->i64("big").value(), 99999999999);
    EXPECT_EQ(*q->text("empty").value(), "");
    // Each of these keys is present but holds no 32-bit integer: big fits only 64 bits, and the
    // empty value is refused, not read as 0 or as absent.
    for (auto key : {"big", "bad", "name", "empty"}) {
        SCOPED_TRACE(key);
        auto wrong = q->i32(key);
        ASSERT_TRUE(wrong.has_error());
        EXPECT_EQ(status_of(wrong.error()), 400);
    }
    EXPECT_TRUE(q->boolean("page").has_error());
    auto broken = Query::parse("a=%zz");
    ASSERT_TRUE(broken.has_error());
    EXPECT_EQ(status_of(broken.error()), 400);

    Request r;
    r.params["id"] = "abc";
    EXPECT_EQ(status_of(path_i32(r, "id").error()), 400);
    r.params["id"] = "-12";
    EXPECT_EQ(path_i32(r, "id").value(), -12);
    // One above the largest 32-bit signed value, 2147483647.
    r.params["id"] = "2147483648";
    EXPECT_TRUE(path_i32(r, "id").has_error());
}

// The status tells how far reading got: 415 for a missing or wrong content type, 400 for text that
// does not parse, 422 for valid JSON that does not fit Page. 4294967296 is 2 to the power 32,
// which would turn into 0 if it were cut to 32 bits.
TEST(ServerRead, JsonBodyGivesClientErrorsForEveryMalformedInput) {
    struct Case {
        const char* name;
        Request request;
        int status;
    };
    const Case cases[] = {
        {"no content type", [] { auto r = json_request("{}"); r.headers.clear(); return r; }(), 415},
        {"text type", json_request(R"({"page":1})", "text/plain"), 415},
        {"syntax", json_request(R"({"page":)"), 400},
        {"empty", json_request(""), 400},
        {"missing field", json_request(R"({"order_by":"x"})"), 422},
        {"string for int", json_request(R"({"page":"1"})"), 422},
        {"float for int", json_request(R"({"page":1.5})"), 422},
        {"int overflow", json_request(R"({"page":4294967296})"), 422},
        {"bool as string", json_request(R"({"page":1,"deleted":"true"})"), 422},
        {"scalar body", json_request("3"), 422},
        {"deep nesting", json_request(std::string(100000, '[') + std::string(100000, ']')), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = json_body<Page>(c.request);
        ASSERT_TRUE(page.has_error());
        EXPECT_EQ(status_of(page.error()), c.status);
    }
    // A charset parameter, an unknown field and a null optional are all accepted.
    auto ok = json_body<Page>(json_request(R"({"page":2,"order_by":null,"extra":[1]})", "application/json; charset=utf-8"));
    ASSERT_TRUE(ok) << error::report(ok.error().inner());
    EXPECT_EQ(ok->page, 2);
    EXPECT_FALSE(ok->order_by);
}

TEST(ServerRead, MultipartReadsPartsAndRefusesBrokenBodies) {
    Request r;
    r.headers.push_back({"Content-Type", "multipart/form-data; boundary=\"b-1\""});
    // The line break before a boundary belongs to the boundary. The second part's data is followed
    // by two, so one of them stays in the data.
    r.body = "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
             "--b-1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x \\\"y\\\".png\"\r\n"
             "Content-Type: image/png\r\n\r\n\x89PNG\r\n\r\n--b-1--\r\n";
    auto form = Multipart::of(r);
    ASSERT_TRUE(form);
    auto first = form->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "a");
    EXPECT_EQ((*first)->data, "one");
    EXPECT_FALSE((*first)->file_name);
    auto second = form->next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->file_name, "x \"y\".png");
    EXPECT_EQ((*second)->content_type, "image/png");
    EXPECT_EQ((*second)->data, "\x89PNG\r\n");
    // After the closing boundary, next succeeds with an empty optional, which keeps the end of the
    // form distinct from an error.
    auto end = form->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    for (std::string body : {"", "--b-1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
                             "--b-1\r\nno colon\r\n\r\nx\r\n--b-1--", "--b-1garbage\r\n"}) {
        SCOPED_TRACE(body);
        r.body = body;
        // Multipart::of accepts these bodies, even the empty one, because the content type names a
        // boundary; the error comes from next.
        auto broken = Multipart::of(r)->next();
        ASSERT_TRUE(broken.has_error());
        EXPECT_EQ(status_of(broken.error()), 400);
    }
    r.headers = {{"Content-Type", "multipart/form-data"}};
    EXPECT_TRUE(Multipart::of(r).has_error());
}

}  // namespace
}  // namespace tesvani::server::read
