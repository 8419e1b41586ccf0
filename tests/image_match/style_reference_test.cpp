// Style reference identity, names and downloads (HTTP against a loopback server, file URLs,
// local paths).
#include "kelmar_sorter/image_match/style_reference.hpp"

#include <algorithm>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/support/url.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::HttpExchange;
using kelmar_test::HttpReply;
using kelmar_test::LoopbackHttpServer;

// The identity tells whether two URLs mean the same attachment, so signature parameters must
// vanish from it and all others must still count.
TEST(StyleUrlIdentity, DropsOnlyVolatileParameters) {
  struct Case {
    const char* url;
    const char* identity;
  };
  // In the first case Expires, OSSAccessKeyId and Signature go and x=1 stays. Names match in any
  // letter case, and the scheme is lowered. What stays is written out evenly: a bare e becomes e=,
  // empty items between & signs disappear, and %2B stays encoded so that it is not confused with
  // the + in a+b. A URL of another scheme, such as ftp, and plain text are just trimmed.
  const Case cases[] = {
      {"https://cdn.example.com/a/b.jpg?Expires=1&OSSAccessKeyId=k&Signature=s%2F&x=1",
       "https://cdn.example.com/a/b.jpg?x=1"},
      {"HTTPS://cdn.example.com/a.jpg?expires=1&Security-Token=t", "https://cdn.example.com/a.jpg"},
      {"http://h/p;v=1?q=a+b&z=%E4%B8%AD&e#frag", "http://h/p;v=1?q=a+b&z=%E4%B8%AD&e=#frag"},
      {"http://h/p?&&a=1&&x-oss-security-token=9", "http://h/p?a=1"},
      {"http://h/p?name=x%2By~.-_", "http://h/p?name=x%2By~.-_"},
      {"  ftp://h/x.jpg?Expires=1  ", "ftp://h/x.jpg?Expires=1"},
      {"  plain text ", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(stable_style_url_identity(c.url), c.identity);
  }
  // A renewed signature keeps the identity, while another v, which is an ordinary parameter,
  // changes it.
  EXPECT_EQ(stable_style_url_identity("https://h/x.png?Expires=1&Signature=a"),
            stable_style_url_identity("https://h/x.png?Expires=2&Signature=b"));
  EXPECT_NE(stable_style_url_identity("https://h/x.png?v=1"), stable_style_url_identity("https://h/x.png?v=2"));
}

TEST(StyleReferenceName, SuffixStemIdentityAndUnsafeCharacters) {
  const std::string url = "https://h/dir/pic.png?Expires=1";
  // The hash is taken over the identity, without Expires, so a URL signed again leads to the same
  // file name.
  const std::string id = sha256_hex("https://h/dir/pic.png").substr(0, 10);
  struct Case {
    const char* spu;
    const char* image;
    std::string url;
    std::string name;
  };
  // A name is style number, image stem, ten hash digits and suffix. The suffix comes from the
  // image name with its letter case kept, or from the URL if the image has none; .heic turns into
  // .jpg even though the URL says .png. An empty image gives the stem "style". Without a URL the
  // image name is hashed instead: .hidden counts as a stem without suffix and ends in .jpg.
  // Slashes and backslashes left in a part become underscores, so "../../etc" yields ".._.._etc"
  // and the result stays a single path component.
  const Case cases[] = {
      {"AB1", "front", url, "AB1-front-" + id + ".png"},
      {"AB1", "a/b/Photo.JPG", url, "AB1-Photo-" + id + ".JPG"},
      {"AB1", "x.heic", url, "AB1-x-" + id + ".jpg"},
      {"AB1", "", url, "AB1-style-" + id + ".png"},
      {"AB1", ".hidden", "", "AB1-.hidden-" + sha256_hex(".hidden").substr(0, 10) + ".jpg"},
      {"../../etc", "a\\..\\b.webp", url, ".._.._etc-a_.._b-" + id + ".webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(safe_style_reference_name(c.spu, c.image, c.url), c.name);
  }
}

// The second argument selects Windows or POSIX rules, so both columns are checked on whichever
// host runs the test.
TEST(FileUrls, NameLocalPathsUnderEachHostsRules) {
  struct Case {
    const char* url;
    const char* windows;
    const char* posix;
  };
  const Case cases[] = {
      {"file:///D:/%E6%AC%BE%E5%BC%8F/a%20b.jpg", "D:\\款式\\a b.jpg", "/D:/款式/a b.jpg"},
      {"file:///d|/art/a.jpg", "d:\\art\\a.jpg", "/d|/art/a.jpg"},
      {"file://localhost/C:/a.jpg", "C:\\a.jpg", "/C:/a.jpg"},
      {"file://NAS/art/a.jpg?x#y", "\\\\NAS\\art\\a.jpg", "/art/a.jpg"},
      {"file:///tmp/a.jpg", "\\tmp\\a.jpg", "/tmp/a.jpg"},
      {"file://host/tmp/a.jpg", "\\\\host\\tmp\\a.jpg", "/tmp/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(file_url_path(c.url, true), c.windows);
    EXPECT_EQ(file_url_path(c.url, false), c.posix);
  }
}

class StyleDownload : public kelmar_test::TempDirTest {};

TEST_F(StyleDownload, HttpRepliesDecideWhatIsStored) {
  const std::string png40(40, 'p');
  // The handler holds png40 by reference, so the string is declared before the server and outlives
  // it.
  LoopbackHttpServer server([&](const HttpExchange& request) {
    HttpReply reply;
    // The target includes the query string, hence the prefix tests instead of equality.
    if (request.target.rfind("/moved", 0) == 0) {
      reply.status = 302;
      // The redirect target has no host, so the client must resolve it against the server's
      // address.
      reply.headers = {{"Location", "/image.png?Signature=z"}};
    } else if (request.target.rfind("/image.png", 0) == 0) {
      reply.headers = {{"Content-Type", "image/png"}};
      reply.body = png40;
    } else if (request.target.rfind("/page", 0) == 0) {
      // The body is as long as the PNG one, so the content type, not the size, is what gets this
      // reply refused.
      reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      reply.body = std::string(40, 'h');
    } else if (request.target.rfind("/blob", 0) == 0) {
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      reply.body = std::string(500, 'b');
    } else if (request.target.rfind("/slow", 0) == 0) {
      reply.delay_ms = 3000;
      reply.body = std::string(500, 's');
    } else {
      reply.status = 404;
      reply.body = "missing";
    }
    return reply;
  });
  // The folder is not created here; the first download has to make it.
  const auto root = dir() / "styles";
  const std::string base = server.base_url();

  const auto moved = download_style_reference(base + "/moved?Expires=1", "S1", "a.png", root);
  EXPECT_EQ(kelmar_test::read_text(moved), png40);
  // Same attachment, new signature: served from the folder without a request.
  const std::size_t before = server.request_count();
  // Expires is no part of the identity, so both calls arrive at the same file name and the stored
  // file answers the second.
  EXPECT_EQ(download_style_reference(base + "/moved?Expires=2", "S1", "a.png", root), moved);
  EXPECT_EQ(server.request_count(), before);

  EXPECT_EQ(kelmar_test::read_text(download_style_reference(base + "/blob", "S2", "b", root)).size(), 500u);

  struct Failure {
    const char* path;
    const char* message;
  };
  // /page fails on its content type and /nothing on its status. The latter carries a signature in
  // its URL, which must not show up in the error text.
  for (const Failure& f :
       {Failure{"/page", "钉钉款式图下载结果不是有效图片"}, Failure{"/nothing?Signature=secret", "404"}}) {
    SCOPED_TRACE(f.path);
    try {
      download_style_reference(base + f.path, "S3", "c.jpg", root);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
  // The limit of 1.0 runs out long before the reply, which the server holds back for 3000 ms.
  EXPECT_THROW(download_style_reference(base + "/slow", "S4", "d.jpg", root, 1.0), IoError);
  // Failed downloads leave nothing behind, not even a temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(path_text(entry.path().filename()));
  // The two files are those of S1 and S2; S3 failed twice and S4 timed out.
  EXPECT_EQ(names.size(), 2u) << join(names, ", ");
}

TEST_F(StyleDownload, EmptyTargetIsFetchedAgainAndLocalSourcesAreCopiedWithTimes) {
  const auto root = dir() / "styles";
  // The space in the name makes the file URL below depend on %20 being decoded.
  const auto source = write("src/pic one.jpg", std::string(300, 'j'));
  // Below the second, in the 100 ns steps both hosts' file times keep.
  const long long modified_ns = 1600000000LL * 1000000000 + 123456700;
  kelmar_test::set_modified_ns(source, modified_ns);

  // The file URL of the source as each host writes one.
  std::string folder = path_text(dir());
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const std::string file_url = (folder.starts_with('/') ? "file://host" : "file:///") + folder + "/src/pic%20one.jpg";
  const auto from_url = download_style_reference(file_url, "S1", "pic.jpg", root);
  const auto from_path = download_style_reference(path_text(source), "S2", "pic.jpg", root);
  for (const auto& copy : {from_url, from_path}) {
    SCOPED_TRACE(path_text(copy));
    EXPECT_EQ(kelmar_test::read_text(copy), std::string(300, 'j'));
    EXPECT_EQ(file_status(copy).value().mtime_ns, modified_ns);
  }

  LoopbackHttpServer server([](const HttpExchange&) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body = "fresh";
    return reply;
  });
  const std::string url = server.base_url() + "/x.jpg";
  // An empty file already sits under the very name the download will use. Unlike the stored file
  // in the test above, it must not count as a finished download, so the server is asked and its
  // body replaces it.
  write_file_bytes(root / safe_style_reference_name("S5", "x.jpg", url), "");
  EXPECT_EQ(kelmar_test::read_text(download_style_reference(url, "S5", "x.jpg", root)), "fresh");
  EXPECT_THROW(download_style_reference("file:///no/such/file.jpg", "S6", "y.jpg", root), FileNotFoundError);
}

}  // namespace
}  // namespace kelmar_sorter
