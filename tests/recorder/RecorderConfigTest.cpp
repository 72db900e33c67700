// The configuration file as the recorder reads it: passwords only from the
// environment or an owner-only file, the text's limits (size, nesting, dotted
// keys, control characters) held before the parser sees it, refusals of one
// short escaped line, camera names, the default root, and a reload's word on
// a password_env the running process cannot see.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "RecorderFixture.h"
#include "config/Config.h"
#include "config/ConfigText.h"

namespace fs = std::filesystem;
using namespace qnvrecorder;

namespace {

class RecorderConfig : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = qnvrectest::FreshTestDir("qnvrec-cfg"); }
  void TearDown() override { fs::remove_all(m_dir); }

  // Loads text as a file; the error on a refusal.
  bool Load(const std::string& text, std::string& error, SConfig* out = nullptr,
            SLoadContext context = {}) {
    std::ofstream(m_dir / "site.toml", std::ios::binary) << text;
    SConfig config;
    const bool ok = LoadConfig((m_dir / "site.toml").string(), config, error, context);
    if (out) *out = config;
    return ok;
  }

  static std::string Camera(const std::string& name, const std::string& extra = "") {
    return "[[camera]]\nname = \"" + name + "\"\nhost = \"127.0.0.1\"\n" + extra + "\n";
  }

  fs::path m_dir;
};

TEST_F(RecorderConfig, PasswordsOnlyFromEnvironmentOrOwnerOnlyFile) {
  const std::string pw = (m_dir / "pw").string();
  std::ofstream(pw) << "secret\n";
  auto load = [&](const std::string& camera, std::string& error) {
    SConfig config;
    return Load("[rtsp]\n" + Camera("c", camera), error, &config) ? config.cameras.at(0).password
                                                                  : std::string("(refused)");
  };
  std::string error;
  EXPECT_EQ(load("password = \"x\"", error), "(refused)");
  EXPECT_NE(error.find("password_env"), std::string::npos) << error;
  ::chmod(pw.c_str(), 0644);
  EXPECT_EQ(load("password_file = \"" + pw + "\"", error), "(refused)");
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  ::chmod(pw.c_str(), 0600);
  EXPECT_EQ(load("password_file = \"" + pw + "\"", error), "secret") << error;
  ::unsetenv("QNVREC_TEST_PW");
  EXPECT_EQ(load("password_env = \"QNVREC_TEST_PW\"", error), "(refused)");
  EXPECT_NE(error.find("not set"), std::string::npos) << error;
  ::setenv("QNVREC_TEST_PW", "pw2", 1);
  EXPECT_EQ(load("password_env = \"QNVREC_TEST_PW\"", error), "pw2") << error;
  EXPECT_EQ(load("pasword_env = \"QNVREC_TEST_PW\"", error), "(refused)");  // a typo
  EXPECT_NE(error.find("unknown key"), std::string::npos) << error;
}

// Texts that crashed the parser (it recurses per dotted part and per level)
// or were cut short are refused before it sees them, with one short line.
TEST_F(RecorderConfig, HostileTextIsRefusedBeforeParsingInOneShortLine) {
  const std::string rtsp = "[rtsp]\n" + Camera("c", "password_env = \"HOME\"");
  std::string parts = "a";
  for (int i = 0; i < 50000; ++i) parts += ".a";
  std::string nested(50000, '[');
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"[" + parts + "]\n" + rtsp, "dotted parts"},
      {rtsp + parts + " = 1\n", "dotted parts"},
      {rtsp + "x = { " + parts + " = 1 }\n", "dotted parts"},
      {rtsp + "x = " + nested + "\n", "inside each other"},
      {rtsp + "x = " + std::string(50000, '{') + "\n", "inside each other"},
      {rtsp + "# " + std::string(2u << 20, 'x') + "\n", "larger than"},
      {rtsp + std::string("x = 1\0\n", 7), "control character 0x00"},
      {rtsp + "y = 2\rz = 3\n", "control character 0x0d"},
      {rtsp + "z = 3\x1b[2J\n", "control character 0x1b"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Load(c.text, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error.substr(0, 300);
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  // Within the limits, nesting, dotted keys and strings holding the
  // structure's characters are fine: only what the schema does not know is refused.
  std::string problem;
  EXPECT_TRUE(CheckConfigText("a.b.c = [[1, 2], {x = \"[[[.]]]\"}] # [[[\n[x.y]\n", problem))
      << problem;
}

TEST_F(RecorderConfig, ValuesWithControlCharactersAreRefusedAndQuotedEscaped) {
  std::string error;
  // An escaped NUL decodes to a NUL: it would cut the host (or a root, or a
  // variable's name) short where C functions read it.
  for (const std::string key : {"host", "password_env", "user"}) {
    const std::string value = "\"127.0.0.1\\u0000evil\"\n";
    const std::string camera =
        "[[camera]]\nname = \"c\"\n" +
        (key == "host" ? "host = " + value : "host = \"127.0.0.1\"\n" + key + " = " + value);
    EXPECT_FALSE(Load("[rtsp]\n" + camera, error)) << key;
    EXPECT_NE(error.find("control character 0x00"), std::string::npos) << error;
    EXPECT_NE(error.find("\\x00evil"), std::string::npos) << error;
  }
  EXPECT_FALSE(Load("[storage]\nroot = \"/tmp/a\\u0000b\"\n[rtsp]\n" + Camera("c"), error));
  EXPECT_NE(error.find("'root'"), std::string::npos) << error;
  // A long value is quoted to about 80 characters, escaped, on one line.
  EXPECT_FALSE(Load("[rtsp]\n" + Camera(std::string(3000, 'x') + "\\n\\u001b"), error));
  EXPECT_LT(error.size(), 300u) << error;
  EXPECT_NE(error.find(std::string(80, 'x') + "\"..."), std::string::npos) << error;
  EXPECT_FALSE(Load("[rtsp]\n" + Camera("c") + "\"bad\\nkey\\u001b\" = 1\n", error));
  EXPECT_NE(error.find("\"bad\\nkey\\x1b\""), std::string::npos) << error;
}

TEST_F(RecorderConfig, CameraNamesAreSafeFolderNamesAndNeverTheRecordersOwn) {
  std::string error;
  for (const std::string& bad :
       std::vector<std::string>{"status.json", "status.json.tmp", ".qnv-recorder", "a/b", "..",
                                "a b", "caf\xc3\xa9", std::string(65, 'a'), std::string()}) {
    EXPECT_FALSE(Load("[rtsp]\n" + Camera(bad, "password_env = \"HOME\""), error)) << bad;
    EXPECT_NE(error.find("not 1 to 64 letters"), std::string::npos) << error;
  }
  for (const std::string& good :
       std::vector<std::string>{"gate", "Yard_2-b", "-x", std::string(64, 'z')}) {
    EXPECT_TRUE(Load("[rtsp]\n" + Camera(good, "password_env = \"HOME\""), error)) << error;
  }
}

TEST_F(RecorderConfig, RootDefaultsToTheStateDirectoryAndTheInstanceToTheFileName) {
  std::string error;
  SConfig config;
  const std::string text = "[storage]\n" + Camera("c", "password_env = \"HOME\"");
  ::unsetenv("STATE_DIRECTORY");
  EXPECT_FALSE(Load(text, error));
  EXPECT_NE(error.find("STATE_DIRECTORY"), std::string::npos) << error;
  ::setenv("STATE_DIRECTORY", "/var/lib/qnv-recorder/site:/other", 1);
  ASSERT_TRUE(Load(text, error, &config)) << error;
  EXPECT_EQ(config.storage.root, "/var/lib/qnv-recorder/site");
  EXPECT_EQ(config.storage.instance, "site");  // site.toml
  ::unsetenv("STATE_DIRECTORY");
  EXPECT_EQ(DefaultInstance("/etc/qnv-recorder/my site.v2.toml"), "my_site_v2");
  EXPECT_FALSE(Load(
      "[storage]\nroot = \"/r\"\ninstance = \"../x\"\n" + Camera("c", "password_env = \"HOME\""),
      error));
  EXPECT_NE(error.find("'instance'"), std::string::npos) << error;
}

TEST_F(RecorderConfig, ReloadSaysANewPasswordEnvNeedsAFileOrARestart) {
  ::unsetenv("QNVREC_NEW_CAMERA_PW");
  const std::string text = "[rtsp]\n" + Camera("new", "password_env = \"QNVREC_NEW_CAMERA_PW\"");
  std::string error;
  EXPECT_FALSE(Load(text, error, nullptr, {.reload = true}));
  EXPECT_NE(error.find("a reload cannot add environment variables"), std::string::npos) << error;
  EXPECT_NE(error.find("password_file"), std::string::npos) << error;
  EXPECT_NE(error.find("restart"), std::string::npos) << error;
}

}  // namespace

namespace {

// [catalogue]: SQLite under the root by default, a PostgreSQL URL with its
// password from the environment or a file, bounded sizes, and nothing
// without [storage].
// Every string of [catalogue], [mqtt] and [web] has its bound, and so do
// the counts; a refusal names the key in one short line.
TEST_F(RecorderConfig, LongValuesAndTooManyUsersAreRefusedInOneShortLine) {
  const std::string storage = "[storage]\nroot = \"" + m_dir.string() + "\"\ninstance = \"i1\"\n";
  const std::string huge(kMaxConfigString + 1, 'a'), path = "/" + std::string(5000, 'p');
  std::string users;
  for (size_t i = 0; i <= kMaxWebUsers; ++i) {
    users += "[[web.user]]\nname = \"u" + std::to_string(i) +
             "\"\npassword_hash = \"$y$j9T$abcdefghijklmnopqrstuv$"
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\"\n";
  }
  const std::pair<std::string, std::string> refused[] = {
      {storage + "[catalogue]\nurl = \"postgresql://" + huge + "\"\n", "'url' is longer"},
      {storage + "[catalogue]\nrecorder = \"" + std::string(129, 'r') + "\"\n", "'recorder'"},
      {storage + "[catalogue]\npassword_file = \"" + path + "\"\n", "'password_file' is longer"},
      {"[mqtt]\nhost = \"" + std::string(254, 'h') + "\"\n", "'host' must be"},
      {"[mqtt]\nclient_id = \"" + std::string(129, 'c') + "\"\n", "'client_id' must be"},
      {"[mqtt]\nprefix = \"" + std::string(65, 'p') + "\"\n", "'prefix'"},
      {"[mqtt]\nca_file = \"" + path + "\"\n", "'ca_file' is longer"},
      {"[web]\ntls_cert = \"" + path + "\"\ntls_key = \"/k\"\n", "'tls_cert' is longer"},
      {"[web]\naddress = \"" + huge + "\"\n", "'address' is longer"},
      {"[[web.user]]\nname = \"" + std::string(65, 'n') + "\"\npassword_hash = \"x\"\n",
       "'name' must be 1 to 64"},
      {"[[web.user]]\nname = \"a\"\npassword_hash = \"$y$j9T$" + std::string(600, 'h') + "\"\n",
       "'password_hash' is not"},
      {users, "more than 64 users"},
  };
  for (const auto& [text, expected] : refused) {
    std::string error;
    EXPECT_FALSE(Load(text + Camera("c"), error)) << expected;
    EXPECT_NE(error.find(expected), std::string::npos) << error.substr(0, 300);
    EXPECT_LT(error.size(), 400u) << error.substr(0, 300);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST_F(RecorderConfig, CatalogueSectionIsCheckedWhole) {
  const std::string storage = "[storage]\nroot = \"" + m_dir.string() + "\"\ninstance = \"i1\"\n";
  SConfig config;
  std::string error;
  ASSERT_TRUE(Load(storage + "[catalogue]\n" + Camera("c"), error, &config)) << error;
  EXPECT_TRUE(config.catalogue.enabled);
  EXPECT_TRUE(config.catalogue.url.empty());
  EXPECT_EQ(config.catalogue.recorder, DefaultRecorderName("i1"));
  EXPECT_NE(config.catalogue.recorder.find("/i1"), std::string::npos);
  EXPECT_EQ(config.catalogue.queueMb, 256);

  ::setenv("QNVREC_CAT_PW", "a database password longer than a device's", 1);
  ASSERT_TRUE(Load(storage +
                       "[catalogue]\nurl = \"postgresql://rec@127.0.0.1/video\"\n"
                       "password_env = \"QNVREC_CAT_PW\"\nrecorder = \"site-a/rec1\"\n"
                       "queue_mb = 16\nhistory_days = 7\n" +
                       Camera("c"),
                   error, &config))
      << error;
  EXPECT_EQ(config.catalogue.password, "a database password longer than a device's");
  EXPECT_EQ(config.catalogue.recorder, "site-a/rec1");
  EXPECT_EQ(config.catalogue.queueMb, 16);
  ::unsetenv("QNVREC_CAT_PW");

  const std::pair<std::string, std::string> refused[] = {
      {storage + "[catalogue]\nurl = \"mysql://x\"\n", "postgresql://"},
      {storage + "[catalogue]\npassword_env = \"X\"\n", "postgresql:// 'url' only"},
      {storage + "[catalogue]\nqueue_mb = 0\n", "'queue_mb' must lie between 1 and 65536"},
      {storage + "[catalogue]\nrecorder = \"a b\"\n", "'recorder'"},
      {storage + "[catalogue]\nurl = \"postgresql://x/y\"\npassword_env = \"QNVREC_UNSET\"\n",
       "not set"},
      {storage + "[catalogue]\ntable = \"x\"\n", "unknown key"},
      {"[rtsp]\n[catalogue]\n", "needs a [storage] section"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(Load(text + Camera("c"), error)) << text;
    EXPECT_NE(error.find(why), std::string::npos) << text << "\n" << error;
  }

  // A password in the URL, in any form the client library reads, is refused
  // (pointing to password_env/password_file) and never repeated.
  for (const char* url : {"postgresql://qnv:s3cret@127.0.0.1/video",
                          "postgres://qnv@127.0.0.1/video?sslmode=disable&password=s3cret",
                          "postgresql://qnv@127.0.0.1/video?pass%77ord=s3cret",
                          "postgresql://qnv:@127.0.0.1/video"}) {
    EXPECT_FALSE(
        Load(storage + "[catalogue]\nurl = \"" + url + "\"\n" + Camera("c"), error, &config))
        << url;
    EXPECT_NE(error.find("password_env or password_file"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

}  // namespace
