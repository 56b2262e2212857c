/*
 * Builds the --help text from two parts: the usage lines, made at run time around the program
 * name, and a fixed body that follows them. The body is one constant string, so its layout in the
 * source is its layout on the terminal. Nothing is printed here; run writes the returned string to
 * standard output and returns before it looks at the file names. The body repeats facts that other
 * code decides, so the two have to be changed together.
 */
#include "driver/help.h"

#include "driver/options.h"

namespace {
// The raw literal keeps quotes and line breaks as typed and ends at the first closing parenthesis
// followed directly by a double quote, so the text must not hold that pair unless the literal gets
// a delimiter. Its first character is the newline after the opening parenthesis: usage_text
// already ends its last line, so this one leaves a blank line between the two. Limits quoted here
// are copies: "1 to 4096" repeats the range test in parse_thread_count.
constexpr const char *help_body = R"(
Renders a scene file to an image: PNG when the output name ends in ".png", OpenEXR (linear,
32-bit float) when it ends in ".exr", in any case, binary PPM (P6) otherwise. With a view file
it renders one image per view instead, named <outfilebasename>.<index>.ppm, the index padded
with zeros to the width of the last index (walk.00.ppm ... walk.11.ppm). Each image is written
to a temporary file beside its name and renamed onto it only when complete. The output name
"-" writes to standard output instead: the image, or every view's image in order, one after
another; a file named "-" is written as ./-. A video of a view file, no frame on disk:
  raytrace scene.rt3 path.rtview - | ffmpeg -f image2pipe -i - -pix_fmt yuv420p path.mp4

Options (arguments that begin with "--", anywhere among the file names; given twice, the
last counts):
  --threads N, --threads=N  render on N threads, 1 to 4096 (default: every hardware thread);
                            every count gives the same image
  --format F, --format=F    write F (ppm, png or exr) whatever the name; in a multi-view
                            run also the numbered names' extension (walk.07.png)
  --size WxH, --size=WxH    render at W x H pixels instead of the file's RESOLUTION: the
                            image that file would give with "RESOLUTION: W H"
  --literal                 trace with the plain octree walks (the same image, slower)
  --stats                   after a run that succeeds, print on standard error its times,
                            rays by kind (primary, reflected, refracted, shadow), the
                            index's size and the peak memory
  --views LIST, --views=LIST
                            with a view file: render only these views, counted from 0 as in
                            the names, e.g. 0-9,12,30- (30- runs to the last view)
  --shard K/N, --shard=K/N  with a view file: of those, only views whose index i has
                            i mod N = K; N runs with K = 0 ... N-1 render every view once
  --skip-existing           with a view file: leave out views whose output file exists
  --check                   read the scene (and the view file) as a run would, print a
                            summary and exit: no index, no render, no file written; a
                            failure shows the line it stopped at, redirected too
  --help                    print this help and exit
  --version                 print the name and version and exit
While it renders, and only when standard error is a terminal, one line there shows the view,
the share of rows done, the rays per second and the time left. On a terminal, too, a message
about a scene or view file is followed by the line it stopped at:
  at scene.rt3:42: RADIUS 1.0

Scene file (.rt3): one item per line (blocks below list their lines in order), "#" in the
first column makes a comment line, blank lines are skipped. In this order:
  RESOLUTION: <width> <height>
  FIELD_OF_VIEW: <degrees across>
  BACKGROUND: <r> <g> <b>
  MAX_BOUNCES: <depth>                       (optional, 0 when absent)
  NUM_LIGHTS: <n>, then n blocks:
    LIGHT  POSITION: x y z  DIRECTION: x y z  INTENSITY: r g b
           EXPONENT: e  CUTOFF: <cone angle, degrees>  ENDLIGHT
  NUM_SPHERES: <n>, then n blocks:
    SPHERE  CENTER: x y z  RADIUS: r  <material>  ENDSPHERE
  NUM_CYLINDERS: <n>, then n blocks          (optional)
    CYLINDER  AXIS: X|Y|Z  CAPS: Y|N  BASE_CENTER: x y z  RADIUS: r
              LENGTH: l (negative: unbounded)  <material>  ENDCYLINDER
  <material> is DIFFUSE_COLOR: r g b  DIFFUSE_COEFFICIENT: k  SPECULAR_COLOR: r g b
  SPECULAR_COEFFICIENT: k  SPECULAR_EXPONENT: e  TRANSMISSION_COLOR: r g b
  TRANSMISSION_COEFFICIENT: k  REFRACTION_INDEX: n; a sphere may leave out the last three
  (no transmission, index 1).

View file (.rtview): "NUM_VIEWS: <n>", then n blocks of five lines:
  VIEW  EYE: x y z  FORWARD: x y z  UP: x y z  ENDVIEW
The camera of a scene file alone sits at the origin looking down -z, turned slightly to +x.

Exit status: 0 once every image is written; 1 after any error, with one message on standard
error. The manual page, raytrace(1), lists every message.
)";
}  // namespace

// usage_text returns a std::string, which is what lets + append the constant body. The program
// name goes into the usage lines alone; the example command in the body says raytrace however the
// program was started.
std::string help_text(const char *program) { return usage_text(program) + help_body; }
