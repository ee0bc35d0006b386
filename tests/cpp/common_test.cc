#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/compensated_sum.h"
#include "common/crc.h"
#include "common/file.h"
#include "common/seahash.h"
#include "common/utf8.h"

namespace morvane {
namespace {

TEST(SeaHash, Vectors) {
  EXPECT_EQ(seahash("foobar"), 5348458858952426560ULL);
  // Every length from 0 to 70 must agree between the string_view and span
  // forms and differ from its neighbours (catches tail and lane mistakes).
  std::string s;
  uint64_t prev = seahash(s);
  for (int i = 1; i <= 70; ++i) {
    s.push_back(static_cast<char>('a' + i % 26));
    uint64_t h = seahash(s);
    EXPECT_EQ(h, seahash(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(s.data()), s.size())));
    EXPECT_NE(h, prev) << i;
    prev = h;
  }
  // Zero padding of the tail is distinguished by the length mix.
  EXPECT_NE(seahash(std::string_view("a", 1)), seahash(std::string_view("a\0", 2)));
}

// Node ids, collection ids and edge-type ids are stored on disk and decide
// file layout: the value of every length, each tail size and each lane,
// stays what it was. The bytes run above 0x7f so that a tail read that
// extends signs instead of zeros shows. Each input is also hashed from the
// end of its own allocation, so that a tail read past the last byte shows
// under ASan.
TEST(SeaHash, PinnedValuesForEveryShortLength) {
  static constexpr uint64_t kWant[41] = {
      0xc920ca43256fdcb9ULL, 0xc585c6b53fa77f5eULL, 0x1441fbec53b560ffULL,
      0x66e87fb70c310acfULL, 0x72e5423ef61a972fULL, 0x036af3651dd72b2fULL,
      0xbd592d95d28f3dc2ULL, 0x8756179a15f6d4d7ULL, 0xa907b2e55dcdfee5ULL,
      0x991f111db28c3795ULL, 0x4fe92e428e27124cULL, 0xfee7bd08d24b9661ULL,
      0xb2024f5f7181f9bcULL, 0xbc20b8c4d8070a6eULL, 0x8e1ed97cae0e6c09ULL,
      0xe247514c2bc5e72bULL, 0x1e910ebbfe8e6850ULL, 0x234f893e22b322a9ULL,
      0xc15609c85e87a4cfULL, 0x96aef82fbf214f12ULL, 0xf0ce1412af647134ULL,
      0x186af148fbd9d958ULL, 0x8cdc63435e3db68fULL, 0x4aa85e09100f2af9ULL,
      0xab956f96408063dcULL, 0x78cde536de7f63ddULL, 0x7c5829953a1e8515ULL,
      0xe445bb6c2dd5678eULL, 0xa8bca59a90236a42ULL, 0x4ffe1a4fe8a37b2bULL,
      0x15ead5adfb2a7830ULL, 0xeb8c8ed141b21edeULL, 0xe8e14743eeab69f0ULL,
      0x0721ba31d101d39fULL, 0xeba86a64474a9f65ULL, 0x34be26e968f64edaULL,
      0xfed44dce8869591eULL, 0x89b85ba5049367b9ULL, 0x9f495b0766627bf2ULL,
      0x4bc9b3cfc5775b42ULL, 0x67191076eee1251dULL,
  };
  std::string s;
  for (size_t n = 0; n <= 40; ++n) {
    EXPECT_EQ(seahash(s), kWant[n]) << "length " << n;
    const auto exact = std::make_unique<char[]>(n + 1);
    std::memcpy(exact.get() + 1, s.data(), n);
    EXPECT_EQ(seahash(exact.get() + 1, n), kWant[n]) << "length " << n << ", unaligned";
    s.push_back(static_cast<char>((n * 37 + 200) & 0xff));
  }
}

// The correctly rounded total, in every order the rows may come in: values
// whose magnitudes lie far apart cancel without losing the small ones, and an
// intermediate total beyond the largest double does not lose the exact sum.
TEST(CompensatedSum, ExactTotalInEveryOrder) {
  struct Case {
    std::vector<double> xs;
    double total;
  };
  const std::vector<Case> cases = {
      {{}, 0.0},
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
      {{1e300, -1e300, 1e16, 1e16, 2.5}, 2.0000000000000004e16},
      {{1, 1e100, 1, -1e100}, 2.0},
      {{1e16, 1.0, 1e-16}, 1.0000000000000002e16},
      {{0x1p-60, 0x1p-60, 0x1p-60, 1.0, -1.0}, 3 * 0x1p-60},
      {{5e-324, 1.0, -1.0}, 5e-324},
      {{1e-310, 1.0, -1.0}, 1e-310},
      {{1.0, 0x1p-200, -1.0}, 0x1p-200},
      {{0x1p+900, 1.0, -0x1p+900}, 1.0},
      {{0x1p+70, 0x1p-54, -0x1p+70, 0x1p-54}, 0x1p-53},
      {{1e308, 1e308, -1e308}, 1e308},
      {{-1e308, -1e308, 1e308, 0.5}, -1e308},
      {{1e308, 1e308}, INFINITY},
      {{-1e308, -1e308, 1.0}, -INFINITY},
      {{-0.0, -0.0}, 0.0},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<double> xs = c.xs;
    for (int round = 0; round < 24; ++round) {
      CompensatedSum sum;
      for (double x : xs) sum.add(x);
      CompensatedSum copy = sum;  // groups copy their running sums
      EXPECT_EQ(sum.value(), c.total) << "case of " << c.xs.size() << " values, round " << round;
      EXPECT_EQ(copy.value(), c.total);
      EXPECT_FALSE(std::signbit(sum.value()) && sum.value() == 0.0);
      std::shuffle(xs.begin(), xs.end(), rng);
    }
  }
  CompensatedSum nan;
  for (double x : std::vector<double>{1.0, INFINITY, -INFINITY}) nan.add(x);
  EXPECT_TRUE(std::isnan(nan.value()));
  // Many partials (far apart magnitudes that never cancel) spill past the
  // inline ones and still come back whole.
  std::vector<double> wide;
  for (int e = -1000; e <= 1000; e += 50) wide.push_back(std::ldexp(1.0, e));
  for (int round = 0; round < 8; ++round) {
    std::shuffle(wide.begin(), wide.end(), rng);
    CompensatedSum up;
    for (double x : wide) up.add(x);
    for (double x : wide) up.add(-x);
    up.add(1.5);
    EXPECT_EQ(up.value(), 1.5);
  }
}

// n copies of a value given at once come to the total n additions give,
// beside other values, near the largest double and below the smallest
// normal one.
TEST(CompensatedSum, RepeatedValueAtOnce) {
  struct Case {
    double before, x;
    uint64_t n;
    double after;
  };
  const std::vector<Case> cases = {
      {0.0, 0.1, 1000, 0.0},          {1e16, 0.3, 7, -1e16},     {0.0, 1e300, 5, -4e300},
      {0.0, 1e279, 1000, -1e282},     {1.0, 5e-324, 3, -1.0},    {0.0, -2.5, 1, 0.0},
      {0.0, 0x1p-60, (1u << 20) + 3, 1.0}, {0.0, 1e308, 2, -1e308}, {0.0, 3.0, 0, 1.0},
  };
  for (const Case& c : cases) {
    CompensatedSum once, each;
    once.add(c.before);
    each.add(c.before);
    once.add_times(c.x, c.n);
    for (uint64_t i = 0; i < c.n; ++i) each.add(c.x);
    once.add(c.after);
    each.add(c.after);
    EXPECT_EQ(once.value(), each.value()) << c.x << " x " << c.n;
  }
}

TEST(Crc, CheckValuesAndChaining) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(check), 0xCBF43926u);
  EXPECT_EQ(crc32c(check), 0xE3069283u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32c(""), 0u);
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{777}, big.size()}) {
    std::string_view a(big.data(), cut), b(big.data() + cut, big.size() - cut);
    EXPECT_EQ(crc32(b, crc32(a)), crc32(big)) << cut;
    EXPECT_EQ(crc32c(b, crc32c(a)), crc32c(big)) << cut;
  }
}

TEST(Utf8, ValidationAndLossyTable) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii text", true, "plain ascii text"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x7F", true, "\x7F"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},            // U+10FFFF
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},                    // U+D7FF
      {"a\x80z", false, "a" + R + "z"},                          // stray continuation
      {"\xC0\xAF", false, R + R},                                // overlong, C0 never valid
      {"\xE0\x80\xAF", false, R + R + R},                        // overlong 3-byte
      {"\xED\xA0\x80", false, R + R + R},                        // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},                // above U+10FFFF
      {"\xF5\x80", false, R + R},
      {"\xE2\x82", false, R},                                    // truncated at end: one
      {"\xE2\x82z", false, R + "z"},                             // truncated mid-text
      {"\xF0\x9F\x98", false, R},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, R + "\xF0\x9F\x98\x80"},
      {"\xFF\xFE", false, R + R},
      {"abcdefghijk\xC3", false, "abcdefghijk" + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::to_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(utf8::is_valid(utf8::to_lossy(c.in)));
    // Iteration sees the same sequence of code points as the lossy text.
    std::string rebuilt;
    size_t n = 0;
    for (char32_t cp : utf8::CodePoints(c.in)) {
      utf8::append(rebuilt, cp);
      ++n;
    }
    EXPECT_EQ(rebuilt, c.lossy) << c.in;
    EXPECT_EQ(utf8::count_code_points(c.in), n) << c.in;
  }
  EXPECT_EQ(utf8::valid_up_to("ab\xC3\xA9\x80"), 4u);
  std::string s;
  utf8::append(s, 0xD800);
  utf8::append(s, 0x110000);
  EXPECT_EQ(s, R + R);
}

// The ASCII check reads wide steps, words and single bytes: one high byte
// at any place of any length is found, wherever it falls among them.
TEST(Utf8, IsAsciiFindsAHighByteAnywhere) {
  for (size_t len = 0; len <= 100; ++len) {
    const std::string plain(len, 'a');
    EXPECT_TRUE(utf8::is_ascii(plain)) << len;
    for (size_t at = 0; at < len; ++at) {
      std::string s = plain;
      s[at] = static_cast<char>(0x80 | (at % 0x7F));
      EXPECT_FALSE(utf8::is_ascii(s)) << len << " " << at;
      // A view that ends before the high byte is ASCII.
      EXPECT_TRUE(utf8::is_ascii(std::string_view(s).substr(0, at))) << len << " " << at;
    }
  }
}

// A scratch directory removed at the end of each test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvane-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    set_fault_hook(nullptr);
    remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(FileTest, ReadWriteSizeTruncate) {
  const std::string path = join_path(dir_, "data.bin");
  File f = File::create(path);
  f.write_all("hello ");
  EXPECT_EQ(f.append("world"), 6u);
  f.pwrite_all("W", 6);
  EXPECT_EQ(f.size(), 11u);
  f.fdatasync();
  char buf[16] = {};
  EXPECT_EQ(f.pread(buf, sizeof buf, 0), 11u);
  EXPECT_EQ(std::string(buf, 11), "hello World");
  EXPECT_THROW(f.pread_exact(buf, 12, 0), IoError);
  f.truncate(5);
  EXPECT_EQ(read_file(path), "hello");
  EXPECT_EQ(file_size(path), 5u);
  EXPECT_EQ(file_size(join_path(dir_, "none")), std::nullopt);
  EXPECT_EQ(read_file_if_exists(join_path(dir_, "none")), std::nullopt);
  EXPECT_FALSE(File::open_if_exists(join_path(dir_, "none"), File::kRead).has_value());

  File a = File::open(path, File::kWrite | File::kAppend);
  a.write_all("!!");
  EXPECT_EQ(read_file(path), "hello!!");
}

TEST_F(FileTest, ErrorsCarryOsText) {
  try {
    File::open_read(join_path(dir_, "missing"));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
  const unsigned excl = File::kWrite | File::kCreate | File::kExclusive;
  File first = File::open(join_path(dir_, "x"), excl);
  EXPECT_THROW(File::open(join_path(dir_, "x"), excl), IoError);
}

TEST_F(FileTest, MmapView) {
  const std::string path = join_path(dir_, "m.bin");
  File f = File::create(path);
  MmapView empty = MmapView::map(f, 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(MmapView::map_file(path).size(), 0u);
  f.write_all("abcdef");
  MmapView v = MmapView::map(f, 4);
  EXPECT_EQ(v.view(), "abcd");
  MmapView moved = std::move(v);
  EXPECT_EQ(moved.view(), "abcd");
  EXPECT_TRUE(v.empty());
  EXPECT_THROW(MmapView::map(f, 7), IoError);

  // A mapping reserved past the end reads what appends add, across page
  // boundaries, without being made again; a length past the reserve is
  // refused and leaves the view as it was.
  MmapView ahead = MmapView::map(f, 6, 3 * 4096);
  EXPECT_EQ(ahead.view(), "abcdef");
  EXPECT_EQ(ahead.reserved(), 3u * 4096);
  const uint8_t* base = ahead.data();
  const std::string more(5000, 'x');
  f.pwrite_all(more, 6);
  ASSERT_TRUE(ahead.extend(6 + more.size()));
  EXPECT_EQ(ahead.data(), base);
  EXPECT_EQ(ahead.view(), "abcdef" + more);
  EXPECT_FALSE(ahead.extend(3 * 4096 + 1));
  EXPECT_EQ(ahead.size(), 6 + more.size());
  MmapView taken = std::move(ahead);
  EXPECT_EQ(taken.reserved(), 3u * 4096);
  EXPECT_EQ(ahead.reserved(), 0u);
  EXPECT_FALSE(ahead.extend(1));
}

TEST_F(FileTest, WriteAtomicLeavesNoTmp) {
  mode_t old_mask = umask(022);
  write_atomic(dir_, "snap.json", "one");
  umask(old_mask);
  write_atomic(dir_, "snap.json", "two");
  EXPECT_EQ(read_file(join_path(dir_, "snap.json")), "two");
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"snap.json"});
  struct stat st;
  ASSERT_EQ(stat(join_path(dir_, "snap.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

FaultDecision cut_after_3(FaultOp op, const std::string&, size_t) {
  FaultDecision d;
  if (op == FaultOp::kWrite) d.max_bytes = 3;
  return d;
}
FaultDecision fail_sync(FaultOp op, const std::string&, size_t) {
  FaultDecision d;
  if (op == FaultOp::kSync) d.error = EIO;
  return d;
}

TEST_F(FileTest, FaultHookCutsWritesAndFailsSyncs) {
  write_atomic(dir_, "f", "old");
  set_fault_hook(cut_after_3);
  EXPECT_THROW(write_atomic(dir_, "f", "new contents"), IoError);
  set_fault_hook(fail_sync);
  EXPECT_THROW(write_atomic(dir_, "f", "new contents"), IoError);
  set_fault_hook(nullptr);
  // The old file survives both failures and no temporary is left behind.
  EXPECT_EQ(read_file(join_path(dir_, "f")), "old");
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"f"});

  File f = File::create(join_path(dir_, "g"));
  set_fault_hook(cut_after_3);
  try {
    f.write_all("abcdef");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.os_errno(), EIO);
  }
  set_fault_hook(nullptr);
  EXPECT_EQ(read_file(join_path(dir_, "g")), "abc");
}

TEST_F(FileTest, LinksAreNeverFollowed) {
  const std::string outside = join_path(dir_, "outside.txt");
  write_atomic(dir_, "outside.txt", "keep");
  for (const char* name : {"snap.json.tmp", "plain"}) {
    ASSERT_EQ(symlink(outside.c_str(), join_path(dir_, name).c_str()), 0);
  }
  // Opening a link fails whatever the mode; the temporary name of an atomic
  // write and a fresh file replace the link itself.
  for (unsigned flags : {unsigned{File::kRead}, unsigned{File::kWrite | File::kCreate}}) {
    try {
      File::open(join_path(dir_, "plain"), flags);
      FAIL();
    } catch (const IoError& e) {
      EXPECT_EQ(e.os_errno(), ELOOP);
    }
  }
  write_atomic(dir_, "snap.json", "new");
  File fresh = File::create_fresh(join_path(dir_, "plain"));
  fresh.write_all("mine");
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(join_path(dir_, "snap.json")), "new");
  EXPECT_EQ(read_file(join_path(dir_, "plain")), "mine");
  // A directory reached through a link still syncs.
  const std::string linked = join_path(dir_, "linked_dir");
  ASSERT_EQ(symlink(dir_.c_str(), linked.c_str()), 0);
  EXPECT_NO_THROW(sync_dir(linked));
}

// Whether a process forked now finds the lock on `path` held.
bool held_for_a_child(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) _exit(File::open_locked(path) ? 1 : 0);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileTest, LockIsHeldByOneFileOfOneProcess) {
  const std::string path = join_path(dir_, "db.lock");
  std::optional<File> a = File::open_locked(path);
  ASSERT_TRUE(a);
  // A second open in this process is refused, and refusing it lets go of
  // nothing: other processes still find the lock held.
  EXPECT_FALSE(File::open_locked(path));
  EXPECT_TRUE(held_for_a_child(path));
  // Through another name of the same file too.
  const std::string linked = join_path(dir_, "again.lock");
  ASSERT_EQ(link(path.c_str(), linked.c_str()), 0);
  EXPECT_FALSE(File::open_locked(linked));
  EXPECT_TRUE(held_for_a_child(path));
  a->close();
  EXPECT_FALSE(held_for_a_child(path));
  std::optional<File> b = File::open_locked(path);
  EXPECT_TRUE(b);
  EXPECT_TRUE(held_for_a_child(path));
}

TEST_F(FileTest, Directories) {
  const std::string deep = join_path(dir_, "a/b/c");
  create_dirs(deep);
  create_dirs(deep + "/");
  EXPECT_TRUE(is_directory(deep));
  write_atomic(deep, "x", "1");
  sync_dir(deep);
  rename_path(join_path(deep, "x"), join_path(dir_, "y"));
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"a", "y"}));
  EXPECT_TRUE(remove_file_if_exists(join_path(dir_, "y")));
  EXPECT_FALSE(remove_file_if_exists(join_path(dir_, "y")));
  EXPECT_THROW(remove_file(join_path(dir_, "y")), IoError);
  File::create(join_path(dir_, "plain"));
  EXPECT_THROW(create_dirs(join_path(dir_, "plain")), IoError);
  EXPECT_THROW(create_dirs(join_path(dir_, "plain/sub")), IoError);
  remove_all(join_path(dir_, "a"));
  EXPECT_FALSE(path_exists(join_path(dir_, "a")));
}

}  // namespace
}  // namespace morvane
