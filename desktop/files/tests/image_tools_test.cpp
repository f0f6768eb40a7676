// Stripped images checked by independent programs: exiftool must find no metadata left (and
// finds it in the fixtures), and djpeg, dwebp and pngcheck still read the result, with the same
// pixels where they decode them. The fixtures are made here: pictures by cjpeg and cwebp from a
// generated PPM, metadata blocks by hand, WebP metadata by webpmux.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "korvane/desktop/image_metadata.hpp"
#include "test_support.hpp"

// Makes pictures with cjpeg, cwebp or by hand, plants metadata marked KVSECRET, strips it and lets
// other programs judge the result. Each test first shows that exiftool finds metadata in the
// fixture; without that, an empty list after stripping would prove nothing. strip_to strips and
// searches the raw bytes, metadata_left filters exiftool's lines, and decoded returns pixels to
// compare with the untouched picture. The programs are started through run, which passes on the
// environment declared here, and they must be on PATH.
extern char** environ;

namespace korvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs a program found on PATH with its standard output into `out`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers borrow from argv, which must stay alive until the spawn returns. The closing
  // nullptr ends the list, and argv must at least name the program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. The -1 cannot be mistaken for an exit status,
  // which is 0 to 255.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would stay 0 and read as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gives 128 plus the signal's number, 139 for signal 11, so a crash
  // does not pass as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The metadata groups that must be gone; "[IFD0] Orientation" alone may stay.
bool is_metadata_line(const std::string& line) {
  // Without the closing bracket, [XMP and [MPF also match [XMP-dc] and [MPF0].
  for (const char* group : {"[GPS]", "[XMP", "[IPTC]", "[Photoshop]", "[ExifIFD]", "[IFD1]", "[MPF", "[InteropIFD]"}) {
    if (line.starts_with(group)) return true;
  }
  if (line.starts_with("[IFD0]")) return line.find("Orientation") == std::string::npos;
  // The spaces around each name make it match a whole tag name, so FileModifyDate is not taken for
  // ModifyDate.
  if (line.find(" Comment ") != std::string::npos || line.find(" Description ") != std::string::npos ||
      line.find(" Title ") != std::string::npos || line.find(" ModifyDate ") != std::string::npos) {
    // Lines under [File] and [System] do not count here; a JPEG comment is covered by the KVSECRET
    // search in strip_to.
    return !line.starts_with("[File]") && !line.starts_with("[System]");
  }
  return false;
}

class ImageTools : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir / name; }

  // exiftool's tag lines ("[Group] Tag : value").
  std::vector<std::string> exif_lines(const fs::path& file) {
    const fs::path out = at("exiftool.txt");
    // -a lists repeated tags too, -G1 gives the exact group names that is_metadata_line compares,
    // and -m ignores minor errors.
    EXPECT_EQ(run({"exiftool", "-a", "-G1", "-s", "-m", file.string()}, out), 0) << file;
    return lines_of(read_file(out));
  }

  std::vector<std::string> metadata_left(const fs::path& file) {
    std::vector<std::string> found;
    for (const auto& line : exif_lines(file)) {
      if (is_metadata_line(line)) found.push_back(line);
    }
    return found;
  }

  // Writes the stripped form of `input` as `name`; checks the stripped bytes hold none of the
  // fixture's secrets.
  fs::path strip_to(const std::string& input, const std::string& name) {
    const std::string out = strip_metadata(input);
    EXPECT_EQ(out.find("KVSECRET"), std::string::npos) << name;
    write_file(at(name), out);
    return at(name);
  }

  // The decoder's output for `file` ("-o" and "-outfile" name the output file).
  std::string decoded(const std::vector<std::string>& argv_before_file, const fs::path& file, const std::string& name) {
    // The caller's list ends with the output option, so the output name must follow at once and
    // the input comes last: djpeg -ppm -outfile X.ppm X.jpg.
    std::vector<std::string> argv = argv_before_file;
    argv.push_back(at(name).string());
    argv.push_back(file.string());
    EXPECT_EQ(run(argv, at("decoder.txt")), 0) << file;
    return read_file(at(name));
  }

  fs::path picture() {
    std::string ppm = "P6\n64 48\n255\n";
    // The largest values are 63 * 4 = 252, 47 * 5 = 235 and 63, so no channel wraps around.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) ppm += {static_cast<char>(x * 4), static_cast<char>(y * 5), static_cast<char>(x ^ y)};
    write_file(at("in.ppm"), ppm);
    return at("in.ppm");
  }

  TempDir dir;
};

std::string xmp_packet(const std::string& text) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator>" +
         text + "</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string iptc_app13(const std::string& caption) {
  std::string iptc = "\x1C\x02\x78" + be16(caption.size()) + caption;
  // Padding comes before the size is taken below, so the size covers it. KVSECRET-IPTC gives 5 +
  // 13 = 18 bytes and needs none.
  if (iptc.size() % 2) iptc += '\0';
  return segment(0xED, bytes("Photoshop 3.0\0") + "8BIM" + be16(0x0404) + std::string(2, '\0') +
                           be32(static_cast<std::uint32_t>(iptc.size())) + iptc);
}

std::string mpf_app2() {
  // The IFD offset 8 counts from MM, not from the segment's start, and each value fits in its
  // entry's four bytes.
  return segment(0xE2, bytes("MPF\0") + "MM" + be16(42) + be32(8) + be16(2) + be16(0xB000) + be16(7) + be32(4) +
                           "0100" + be16(0xB001) + be16(4) + be32(1) + be32(2) + be32(0));
}

// The file's bytes from just after its APP0 segment (cjpeg writes SOI, APP0 JFIF, ...).
std::string after_app0(const std::string& jpeg) {
  // The length at offset 4 counts itself but not the marker: with a length of 16 the segment ends
  // at 4 + 16 = 20.
  const std::size_t app0_end = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  return jpeg.substr(app0_end);
}

TEST_F(ImageTools, JpegLosesEveryMetadataBlockAndKeepsItsPixels) {
  const fs::path ppm = picture();
  ASSERT_EQ(run({"cjpeg", "-quality", "90", "-outfile", at("base.jpg").string(), ppm.string()}, at("cjpeg.txt")), 0);
  ASSERT_EQ(run({"cjpeg", "-progressive", "-outfile", at("prog.jpg").string(), ppm.string()}, at("cjpeg.txt")), 0);
  const std::string base = read_file(at("base.jpg"));
  const std::string prog = read_file(at("prog.jpg"));
  const std::string app0_segment = base.substr(2, base.size() - 2 - after_app0(base).size());

  const std::string head = segment(0xE1, exif_payload(true, 6, "KVSECRET-GPS")) +
                           segment(0xE1, bytes("http://ns.adobe.com/xap/1.0/\0") + xmp_packet("KVSECRET-XMP")) +
                           iptc_app13("KVSECRET-IPTC") + segment(0xFE, "KVSECRET-COMMENT") + mpf_app2();
  // A second picture appended after the end of the first, with its own Exif and GPS.
  const std::string second = kSoi + segment(0xE1, exif_payload(false, 1, "KVSECRET-SECOND")) + after_app0(base);
  const std::string baseline = kSoi + app0_segment + head + after_app0(base) + second;

  // Progressive: a comment and an XMP block between the first scan and the tables of the next.
  std::string progressive = kSoi + app0_segment + head + after_app0(prog);
  const std::size_t first_scan = progressive.find("\xFF\xDA");
  // Scan data writes an FF value as FF 00, so the first FF C4 after the scan header is a real
  // table marker.
  const std::size_t next = progressive.find("\xFF\xC4", first_scan + 2);
  ASSERT_NE(next, std::string::npos);
  progressive.insert(next, segment(0xFE, "KVSECRET-BETWEEN") +
                               segment(0xE1, bytes("http://ns.adobe.com/xap/1.0/\0") + xmp_packet("KVSECRET-LATE")));

  for (const auto& [name, input, plain] : {std::tuple{std::string("baseline"), baseline, at("base.jpg")},
                                           std::tuple{std::string("progressive"), progressive, at("prog.jpg")}}) {
    SCOPED_TRACE(name);
    write_file(at(name + ".jpg"), input);
    const auto before = metadata_left(at(name + ".jpg"));
    for (const char* group : {"[GPS]", "[XMP-dc]", "[IPTC]", "[MPF0]"}) {
      EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const std::string& l) { return l.starts_with(group); }))
          << "the fixture lacks " << group;
    }
    const fs::path stripped = strip_to(input, name + "-stripped.jpg");
    EXPECT_EQ(metadata_left(stripped), std::vector<std::string>{});
    const auto lines = exif_lines(stripped);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[IFD0]") && l.find("Orientation") != std::string::npos && l.ends_with(": Rotate 90 CW");
    }));
    // The files differ by the orientation segment, so pixels are compared instead. The reference
    // is the plain JPEG and not the PPM, because JPEG encoding is lossy.
    EXPECT_EQ(decoded({"djpeg", "-ppm", "-outfile"}, stripped, name + "-stripped.ppm"),
              decoded({"djpeg", "-ppm", "-outfile"}, plain, name + "-plain.ppm"));
  }
}

// zlib data in one stored block.
std::string zlib_stored(const std::string& data) {
  // Adler-32 starts with a = 1 and b = 0; the single byte 0x61 gives a = b = 98 and the trailer 00
  // 62 00 62.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // The block length is a 16-bit field followed by its complement, so data may hold at most 65535
  // bytes. A stored block leaves the text readable, which lets the KVSECRET search cover the zTXt
  // chunk too.
  return std::string("\x78\x01\x01", 3) + le16(data.size()) + le16(~data.size() & 0xFFFF) + data + be32((b << 16) | a);
}

TEST_F(ImageTools, PngLosesTextTimeAndExifChunks) {
  std::string rows;
  // A row is a filter byte 0 and 16 * 3 = 48 colour bytes, so 8 rows make the 392 bytes that a 16
  // by 8 RGB image needs.
  for (int y = 0; y < 8; ++y) {
    rows += '\0';
    for (int x = 0; x < 16 * 3; ++x) rows += static_cast<char>(x * 5 + y);
  }
  const std::string ihdr = png_chunk("IHDR", be32(16) + be32(8) + std::string("\x08\x02\x00\x00\x00", 5));
  // For eXIf, substr(6) cuts off the Exif name and its two NULs, because that chunk starts at the
  // TIFF header.
  const std::string meta = png_chunk("tEXt", bytes("Comment\0KVSECRET-TEXT")) +
                           png_chunk("iTXt", bytes("Description\0\0\0\0\0KVSECRET-ITXT")) +
                           png_chunk("zTXt", bytes("Title\0\0") + zlib_stored("KVSECRET-ZTXT")) +
                           png_chunk("eXIf", exif_payload(false, 3, "KVSECRET-PNGGPS").substr(6));
  const std::string kept = png_chunk("pHYs", be32(2835) + be32(2835) + std::string(1, '\x01'));
  const std::string idat = png_chunk("IDAT", zlib_stored(rows));
  const std::string time = png_chunk("tIME", be16(2026) + std::string("\x03\x01\x08\x0F\x02", 5));
  // tIME comes after IDAT, so chunks must still be dropped past the pixel data.
  const std::string png = kPngSignature + ihdr + meta + kept + idat + time + png_chunk("IEND", "");
  const std::string input = png + "after-end";

  // Written without the trailing bytes, which pngcheck would report as an error.
  write_file(at("meta.png"), png);
  EXPECT_EQ(run({"pngcheck", "-v", at("meta.png").string()}, at("pngcheck.txt")), 0) << read_file(at("pngcheck.txt"));
  EXPECT_GE(metadata_left(at("meta.png")).size(), 5u);
  const fs::path stripped = strip_to(input, "stripped.png");
  EXPECT_EQ(run({"pngcheck", "-v", stripped.string()}, at("pngcheck.txt")), 0) << read_file(at("pngcheck.txt"));
  EXPECT_EQ(metadata_left(stripped), std::vector<std::string>{});
  EXPECT_EQ(read_file(stripped), kPngSignature + ihdr + kept + idat + png_chunk("IEND", ""));
}

TEST_F(ImageTools, WebpLosesExifAndXmpAndKeepsItsPixels) {
  const fs::path ppm = picture();
  ASSERT_EQ(run({"cwebp", "-quiet", ppm.string(), "-o", at("base.webp").string()}, at("cwebp.txt")), 0);
  write_file(at("exif.bin"), exif_payload(true, 6, "KVSECRET-WEBPGPS").substr(6));
  write_file(at("xmp.xml"), xmp_packet("KVSECRET-WEBPXMP"));
  // Each webpmux call sets one block, and the second reads the exif.webp made here, so the order
  // of the two matters.
  ASSERT_EQ(run({"webpmux", "-set", "exif", at("exif.bin").string(), at("base.webp").string(), "-o",
                 at("exif.webp").string()},
                at("webpmux.txt")),
            0);
  ASSERT_EQ(run({"webpmux", "-set", "xmp", at("xmp.xml").string(), at("exif.webp").string(), "-o",
                 at("meta.webp").string()},
                at("webpmux.txt")),
            0);
  EXPECT_GE(metadata_left(at("meta.webp")).size(), 2u);
  const fs::path stripped = strip_to(read_file(at("meta.webp")), "stripped.webp");
  EXPECT_EQ(metadata_left(stripped), std::vector<std::string>{});
  EXPECT_EQ(run({"webpmux", "-info", stripped.string()}, at("info.txt")), 0);
  // base.webp is the reference and not the PPM, because lossy encoding has already changed the
  // pixels.
  EXPECT_EQ(decoded({"dwebp", "-ppm", "-o"}, stripped, "stripped.ppm"),
            decoded({"dwebp", "-ppm", "-o"}, at("base.webp"), "plain.ppm"));
}

}  // namespace
}  // namespace korvane::desktop
