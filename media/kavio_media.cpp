// kavio-media: converts pictures and songs into the player's layouts, packs
// and checks media sets, and writes the default set.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_help.h"
#include "default_set.h"
#include "files.h"
#include "mediaset.h"
#include "picture.h"
#include "song.h"

namespace {

using namespace kavio::media;
namespace fs = std::filesystem;

// Pictures the panel shows are 38518-byte board images; a megabyte is ample.
constexpr uint64_t kBoardImageCap = 1 << 20;

const char kExitStatuses[] =
    "  0        done\n"
    "  1        a conversion failed (the picture or song cannot be read as one)\n"
    "  2        bad input or usage (a missing, oversized or unusable file or set, a folder that cannot be replaced)\n"
    "  4        an I/O error (a file could not be written; nothing half-written is left)\n"
    "  130/143  interrupted by Ctrl-C or SIGTERM (nothing half-written is left)";

// A conversion that failed on the content of its input.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sorts the failures of a conversion for the exit status. InputError and IoError also derive from
// runtime_error, so they are caught first and passed on unchanged, to end as 2 and 4; other
// runtime errors from `f` become ConversionError and end as 1. Exceptions outside runtime_error,
// such as bad_alloc, pass through and end as 2 in main's last handler.
template <class F>
auto converting(F&& f)
{
    try {
        return f();
    } catch (const kavio::InputError&) {
        throw;
    } catch (const kavio::IoError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw ConversionError(e.what());
    }
}

// One --set argument: `slot` points at the entry of kAssetMap that find_slot found and is not
// owned; `file` is the path as typed, not yet looked at.
struct Replacement {
    const AssetSlot* slot;
    fs::path file;
};

// Parses the NAME=FILE arguments of pack, refusing unknown and repeated names
// before anything is converted.
std::vector<Replacement> parse_replacements(const std::vector<std::string>& args)
{
    std::vector<Replacement> out;
    std::map<std::string, std::string> seen;
    for (const std::string& arg : args) {
        // The first '=' divides the argument, so the file name may hold others: photo1=a=b.jpg
        // gives PHOTO1 and a=b.jpg.
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
            throw std::runtime_error("--set " + arg + ": expected NAME=FILE, e.g. PHOTO1=beach.jpg");
        std::string name = arg.substr(0, eq);
        // Upper-casing comes before the look-up and the test for repeats, so photo1 and PHOTO1 are
        // the same asset. The cast is needed because toupper does not take negative char values.
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        const AssetSlot* slot = find_slot(name);
        if (!slot) {
            std::string known;
            for (const AssetSlot& s : kAssetMap) {
                if (!known.empty()) known += ' ';
                known += s.name;
            }
            throw std::runtime_error("--set " + arg + ": unknown asset " + name + " (known: " + known + ")");
        }
        if (auto [it, fresh] = seen.emplace(name, arg); !fresh)
            throw std::runtime_error("--set " + arg + ": " + name + " is already set by --set " + it->second);
        out.push_back({slot, arg.substr(eq + 1)});
    }
    return out;
}

// A number of seconds from the command line, 0 or more.
double parse_seconds(const std::string& text, const std::string& what)
{
    size_t used = 0;
    // The -1 stays when stod throws and is refused below, which matters for an empty text: there
    // `used` and the size are both 0 and would agree.
    double v = -1;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stod stops at the first character it cannot use: "62.5s" uses 4 of 5 and is refused. It also
    // accepts "inf" and "nan", which isfinite turns away. The upper limit is a day, 86400 s,
    // itself allowed.
    if (used != text.size() || !std::isfinite(v) || v < 0 || v > 86400)
        throw std::runtime_error(what + ": expected a number of seconds, 0 or more, not '" + text + "'");
    return v;
}

// --start NAME=SECONDS for pack, by song asset.
std::map<std::string, double> parse_starts(const std::vector<std::string>& args,
                                           const std::vector<Replacement>& replacements)
{
    std::map<std::string, double> out;
    for (const std::string& arg : args) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error("--start " + arg + ": expected NAME=SECONDS, e.g. SONG2=30");
        std::string name = arg.substr(0, eq);
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        bool set = false;
        // A start counts only for a song that the same command replaces; the name of an image, of
        // an unknown asset or of a song without its --set leaves `set` false.
        for (const Replacement& r : replacements) set |= r.slot->name == name && r.slot->kind != AssetKind::Image;
        if (!set) throw std::runtime_error("--start " + arg + ": " + name + " is not a song given with --set");
        // A second --start for one name replaces the first.
        out[name] = parse_seconds(arg.substr(eq + 1), "--start " + arg);
    }
    return out;
}

// Converts one file; `said` tells what became of it.
std::vector<uint8_t> convert(const Replacement& r, Framing framing, double start, std::string* said)
{
    if (r.slot->kind == AssetKind::Image) {
        *said = framing == Framing::Fit ? "fitted inside the screen" : "cropped to cover the screen";
        return converting([&] { return encode_bmp(convert_picture(r.file, framing)); });
    }
    SongFit fit;
    auto bytes = converting([&] { return encode_song(convert_song(r.file, SongOptions{start}, &fit)); });
    *said = fit.describe();
    return bytes;
}

// Arguments are parsed first, then the whole set is brought into memory, the replacements are
// converted into it, and save_media_set writes it as the last step. No earlier step writes to
// `out_dir`, so it may be the folder that `from` names, and a failed conversion leaves it as it
// was.
int pack(const std::string& from, const std::vector<std::string>& sets, const std::vector<std::string>& starts,
         Framing framing, const fs::path& out_dir)
{
    const std::vector<Replacement> replacements = parse_replacements(sets);
    const std::map<std::string, double> start_of = parse_starts(starts, replacements);
    MediaSet set = from.empty() ? default_media_set() : load_media_set(from);
    for (const Replacement& r : replacements) {
        // Flushed so that the name is on screen while the conversion runs; "ok" or "failed"
        // completes the line.
        std::cout << "converting " << r.file.string() << " -> " << r.slot->name << " ... " << std::flush;
        std::string said;
        try {
            auto it = start_of.find(std::string(r.slot->name));
            // The right side is evaluated first, so an exception leaves the old bytes in the set.
            // find() is not tested for null: this relies on the set having an entry for each slot,
            // as load_media_set ensures for a set from disk.
            set.find(r.slot->name)->bytes = convert(r, framing, it == start_of.end() ? 0 : it->second, &said);
        } catch (...) {
            // Ends the open line, then lets the original exception reach main, which chooses the
            // exit status by its type.
            std::cout << "failed" << std::endl;
            throw;
        }
        std::cout << "ok: " << said << std::endl;
    }
    save_media_set(set, out_dir);
    std::cout << "wrote media set " << out_dir.string() << " (" << set.assets.size() << " assets)\n";
    return 0;
}

int check(const fs::path& dir)
{
    // Does the whole check and throws at the first fault, so the table is printed for a complete
    // set only, in the order of addresses that loading gives it.
    const MediaSet set = load_media_set(dir);
    std::printf("%-7s %-10s %7s  %s\n", "ASSET", "ADDRESS", "BYTES", "FILE");
    for (const Asset& a : set.assets)
        std::printf("%-7s 0x%08x %7zu  %s\n", a.name.c_str(), a.address, a.bytes.size(), a.file.c_str());
    std::printf("%s: a complete media set of %zu assets\n", dir.string().c_str(), set.assets.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Converts pictures and songs for the Kavio player and builds media sets."};
    // Exactly one subcommand per run lets them share the variables below: `in` and `out` belong to
    // whichever was given.
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  kavio-media picture beach.jpg beach.bmp\n"
        "  kavio-media song tune.flac tune.raw\n"
        "  kavio-media default media/default\n"
        "  kavio-media pack --set PHOTO1=beach.jpg --set SONG2=tune.flac my-set\n"
        "  kavio-media pack --from my-set --set COVER2=art.png my-set\n"
        "  kavio-media check my-set\n"
        "  kavio-media preview beach.bmp beach-panel.png");

    // start_text stays text so that parse_seconds applies the same rules to `song` as to `pack`;
    // empty means that no --start was given.
    std::string in, out, from, start_text;
    std::vector<std::string> sets, starts;
    int scale = 2;
    bool fit = false;

    auto* picture = app.add_subcommand("picture", "Convert a PNG or JPEG picture into a board image");
    // The size follows from the layout: 320 x 240 pixels at 4 bits take 38400 bytes, and the BMP
    // headers with their 16 colours take 14 + 40 + 64 = 118.
    picture->footer(
        "Any size and colour type; PNG and JPEG are told apart by content. The picture is scaled to cover "
        "the 320x240 screen, centre-cropped (with --fit: scaled to fit inside it, on black bars), dithered "
        "onto the panel's 16 greys and written as a 4-bit BMP of 38518 bytes. A file that already is such a "
        "board image is copied as it is.\n\nExamples:\n  kavio-media picture beach.jpg beach.bmp\n"
        "  kavio-media picture --fit panorama.jpg panorama.bmp");
    picture->add_option("IN", in, "PNG or JPEG picture")->required();
    picture->add_option("OUT", out, "board image to write (.bmp)")->required();
    picture->add_flag("--fit", fit, "show the whole picture with black bars instead of cropping it");

    auto* song = app.add_subcommand("song", "Convert an audio file into a board song");
    // The figures hang together: 88000 frames at 15625 a second last 5.632 s, and with 2 channels
    // of 2 bytes they make 352000 bytes.
    song->footer(
        "Reads WAV, FLAC, OGG, AIFF and whatever else libsndfile reads. The song is made stereo, resampled "
        "to 15625 frames/s and cut or padded with silence to 88000 frames (5.632 s), written as raw "
        "16-bit little-endian samples (352000 bytes). It says how long the file is and which part the "
        "board plays; a song cut short fades out over its last 0.5 s, one taken from --start on fades in "
        "over 10 ms.\n\nExamples:\n  kavio-media song tune.flac tune.raw\n"
        "  kavio-media song --start 62.5 long.flac chorus.raw");
    song->add_option("IN", in, "audio file")->required();
    song->add_option("OUT", out, "raw song to write (.raw)")->required();
    song->add_option("--start", start_text, "where in the file the song begins, in seconds (default 0)");

    auto* packer = app.add_subcommand("pack", "Build a media set with some assets replaced by your files");
    packer->footer(
        "Image assets (LD1-LD5, MUSIC, PINIA, PICS, COVER1-COVER3, PHOTO1-PHOTO5) take pictures, song "
        "assets (SONG1-SONG3) take audio files; each is converted as by 'picture' and 'song'. OUT_DIR is "
        "replaced as a whole, and only once everything has been converted: on any error it is left as it "
        "was. OUT_DIR must be new, empty, or a set kavio-media wrote (nothing but its own files); any "
        "other folder is refused with the names of the files that are not the set's. OUT_DIR may be the "
        "--from folder itself.\n\n"
        "Examples:\n"
        "  kavio-media pack --set PHOTO1=beach.jpg --set SONG2=tune.flac my-set\n"
        "  kavio-media pack --set SONG1=long.flac --start SONG1=62.5 --fit --set PHOTO2=wide.png my-set\n"
        "  kavio-media pack --from my-set --set COVER2=art.png my-set");
    packer->add_option("--from", from, "media set folder to start from (default: the built-in default set)");
    // An option bound to a vector would otherwise take the words that follow as further values and
    // swallow OUT_DIR; allow_extra_args(false) limits it to one value per --set.
    packer->add_option("--set", sets, "replace asset NAME by FILE, converted (repeatable)")
        ->type_name("NAME=FILE")
        ->allow_extra_args(false);
    packer->add_option("--start", starts, "take song asset NAME from SECONDS into its file on (repeatable)")
        ->type_name("NAME=SECONDS")
        ->allow_extra_args(false);
    packer->add_flag("--fit", fit, "fit the pictures inside the screen on black bars instead of cropping them");
    packer->add_option("OUT_DIR", out, "media set folder to write")->required();

    auto* deflt = app.add_subcommand("default", "Write the built-in default media set");
    deflt->footer("Example:\n  kavio-media default media/default");
    deflt->add_option("OUT_DIR", out, "media set folder to write")->required();

    auto* checker = app.add_subcommand("check", "Validate a media set folder and list its assets");
    checker->footer("Example:\n  kavio-media check my-set");
    checker->add_option("DIR", in, "media set folder")->required();

    auto* preview = app.add_subcommand("preview", "Render a board image as the panel shows it, as PNG");
    preview->footer(
        "The panel's 16 greys are not evenly spaced, so ordinary viewers show the BMP darker than the "
        "player does; the preview shows each pixel with the panel's own grey.\n\n"
        "Example:\n  kavio-media preview beach.bmp beach-panel.png --scale 2");
    preview->add_option("IN", in, "board image (.bmp)")->required();
    preview->add_option("OUT", out, "PNG to write")->required();
    preview->add_option("--scale", scale, "enlargement, 1..8 (default 2)")->check(CLI::Range(1, 8));

    kavio::use_kavio_conventions(app, "kavio-media", kExitStatuses);
    // A negative status means going on; 0 or more ends the program here, before the code below
    // opens an input or creates an output.
    if (int status = kavio::parse_command_line(app, "kavio-media", argc, argv); status >= 0) return status;
    kavio::remove_temporaries_on_signal();

    try {
        const Framing framing = fit ? Framing::Fit : Framing::Crop;
        if (*picture) {
            // The argument is complete before write_file_replacing runs, so a failed conversion
            // creates no file and leaves an old `out` alone.
            write_file_replacing(out, converting([&] { return encode_bmp(convert_picture(in, framing)); }));
        } else if (*song) {
            SongOptions opt;
            if (!start_text.empty()) opt.start_seconds = parse_seconds(start_text, "--start");
            SongFit how;
            write_file_replacing(out, converting([&] { return encode_song(convert_song(in, opt, &how)); }));
            std::cout << in << ": " << how.describe() << "\n";
        } else if (*packer) {
            return pack(from, sets, starts, framing, out);
        } else if (*deflt) {
            save_media_set(default_media_set(), out);
        } else if (*checker) {
            return check(in);
        } else if (*preview) {
            // A missing or oversized file is bad input (2); bytes that are read but do not decode
            // are a failed conversion (1), hence decode_bmp inside converting().
            const auto bytes = read_input_file(in, kBoardImageCap, "a board image");
            write_panel_preview(converting([&] { return decode_bmp(bytes, in); }), out, scale);
        }
    } catch (const kavio::IoError& e) {
        std::cerr << "kavio-media: " << e.what() << "\n";
        return kavio::kExitIoError;
    } catch (const ConversionError& e) {
        std::cerr << "kavio-media: " << e.what() << "\n";
        return kavio::kExitFailed;
    } catch (const std::exception& e) {
        // What is left counts as bad input: InputError, the usage errors of the parsers above and
        // the complaints about a media set.
        std::cerr << "kavio-media: " << e.what() << "\n";
        return kavio::kExitBadInput;
    }
    return kavio::kExitDone;
}
