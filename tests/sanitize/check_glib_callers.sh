#!/usr/bin/env bash
# Which code of the program uses GLib, GObject or GIO, or a library built on them (GTK, GDK,
# WebKit, JavaScriptCore, libsoup, json-glib, libnotify and the others below). The thread run
# leaves out a race whose two accesses were both made by GLib's code
# (cmake/sanitize/library_races.txt), and so a race of two of the program's threads that each call
# GLib on one of its objects with no lock the sanitizer sees between them: the stacks of the two
# look the same. The program keeps clear of that case by using these libraries in the shell
# (src/shell) and, outside it, only in the files listed here, each with why it shares no object of
# theirs between threads.
#
# The shell itself uses them on the main thread, but for these calls, made on other threads, in
# which no object of GLib's is shared between threads but under GLib's own locking:
#   - show_notification (src/shell/plugin_notification.cpp), which the Agent's notifications run on
#     the command runtime's blocking pool (src/app/agent_notifications.cpp): g_bus_get_sync hands
#     out the process's one session-bus connection, and g_dbus_connection_call_sync calls the
#     notification service on it; a GDBusConnection is made for use from any thread, under locks of
#     its own, with its own worker thread. The cancellable, the call's values and its error are the
#     call's own; the program's end cancels the cancellable from the thread that asks for the end,
#     which GCancellable allows from any thread.
#   - post_to_main (src/shell/main_loop.cpp), and everything that hands work to the main loop
#     through it from other threads (App's run_on_main, emit, emit_to, exit and restart; a command's
#     Responder and a command dropped without an answer, src/shell/responder.cpp; shell_open,
#     src/shell/shell_open.cpp): g_idle_add_full adds a source to the default main context under
#     the context's own lock. What the source carries, the work and the web view's pending reply
#     among it, is used on the main thread only.
#   - file_uri (src/shell/shell_open.cpp), on the blocking pool for the opening of a game's folder:
#     g_filename_to_uri makes a new string of the path given, and g_free frees it.
# The check fails on any other file of src/ outside the shell that uses them: before it is listed,
# what it shares between threads goes under a lock the sanitizer sees. A file uses them when, with
# its comments stripped as the compiler strips them and its strings left out:
#   - it includes a header of theirs, or a header of the program that includes one, itself or
#     through further headers of the program: a header of the shell that includes GTK brings GTK to
#     a file outside the shell that includes it. An include is a directive #include, #include_next
#     or #import, its # written as such or as the digraph %:, with white space or comments before
#     it on its line or between its parts. A name that a file of the program answers (beside the
#     including file, or under src/, where the build's compiler finds the program's own headers
#     before any library's) is the program's own header, whatever its name: a glib.h or a folder
#     gio/ of the program's is read as the program's. A header is theirs by what the compiler
#     includes for it. Each other name goes to the compiler's preprocessor on its own (-M, with the
#     include folders that pkg-config gives for glib-2.0 and for every package of this machine whose
#     pkg-config file requires it, directly or through another: GLib's family), and is theirs when
#     a header it brings in, itself or through further headers, lies in one of those folders or the
#     compiler's own under a name of the list below, with a package's own versioned folder in front
#     of it or not: <glib.h>, <glib-2.0/glib.h>, <json-glib-1.0/json-glib/json-glib.h>, and a header
#     of any library of the family, on the list or not, that includes one of theirs. A file with an
#     include that only the preprocessor can follow (one through a macro, #include_next) goes to it
#     whole, with src/ and those folders to search in and none of the build's definitions. A header
#     that this machine does not have is theirs by its name as it is spelt, matched against the
#     list. A header of the compiler's own C++ library is none of theirs. Where pkg-config is not on
#     PATH, knows no glib-2.0, or cannot read a package's requirements or give the family's include
#     folders, the check fails, saying why: it cannot judge.
#   - it calls a function of theirs (g_, gtk_, gdk_, gsk_, webkit_, jsc_, soup_, pango_, atk_,
#     atspi_, polkit_, adw_, gst_, gudev_, xdp_, vte_, rsvg_ and gi_, whatever white space or lines
#     stand between the name and its parenthesis). json-glib's json_, libnotify's notify_ and
#     libsecret's secret_ are the program's own names too: their functions are found by the
#     headers that declare them.
#   - it names one of their macros or constants (G_OBJECT, G_TYPE_STRING, GTK_WINDOW, WEBKIT_WEB_VIEW:
#     the same prefixes in capitals).
# The files read are every file of src/ that the compiler takes for C or C++ by its ending (or a
# template of one, <name>.cpp.in), every file that a CMakeLists.txt of src/ has the build compile as
# C or C++ whatever its ending (the source property LANGUAGE, by set_source_files_properties or
# set_property(SOURCE), or a configure_file template whose output has an ending of C or C++), the
# names and the language written out or through a variable that a CMakeLists.txt of src/ sets (set,
# list(APPEND)), and every file that one of them includes, whatever its ending.
#
# What this check cannot see: a call into the shell. A new shell function that calls GLib and is
# called off the main thread, or an object of GLib's that the shell hands to another thread,
# passes it, and a race through it is left out with GLib's own: the list above is kept by hand, and
# such a function goes into it, with why it shares nothing. Nor does it read a listed file further:
# a call of theirs that a listed file comes to make beside the one it is listed for passes, and its
# reason is kept true by hand. Nor does it see a use of theirs with no header of theirs, no call
# and no macro: a function of theirs that a file declares itself and takes by its address, or
# reaches through a pointer that another file hands it, or a name pasted together by a macro. Nor
# an include through a macro under a condition that only the build's definitions make true
# (#ifdef VLM_...): the preprocessor, which alone can follow it, runs with none of them and does
# not take it (an include spelt out is read whatever condition it stands under). Nor a header of a
# library that this machine does not have and whose name is not on the list below. Nor a source
# that the build takes from outside src/, or names through a function, a generator expression,
# file(GLOB) or a variable set outside the CMakeLists.txt files of src/.
#
# Usage: check_glib_callers.sh SOURCE_DIR [C++ COMPILER]
set -euo pipefail
src=$1
compiler=${2:-g++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$src/src"
find . -type f -printf '%P\n' | sort > "$work/files"

# The include folders of GLib and of the libraries built on it that this machine has, where the
# compiler finds their headers: pkg-config's, for glib-2.0 and every package whose pkg-config file
# requires it (Requires or Requires.private), directly or through another. Without them no header's
# own includes can be followed, and the check cannot judge: it fails, saying why.
cannot_judge() {
  echo "FAILED: the check cannot know where the compiler finds the headers of GLib and of the libraries built on it: $1" >&2
  exit 1
}
command -v pkg-config >/dev/null || cannot_judge "pkg-config is not on PATH"
pkg-config --exists glib-2.0 2>/dev/null ||
  cannot_judge "pkg-config knows no package glib-2.0 ($(pkg-config --modversion glib-2.0 2>&1 | head -n 1))"
# Each package with the packages it requires, one a line: "<package> <required>...".
pkg-config --list-all | awk '{ print $1 }' | sort -u >"$work/packages"
xargs -a "$work/packages" -P "$(nproc)" -I '{}' sh -c '
  required=$(pkg-config --print-errors --print-requires --print-requires-private "$1" 2>"$0/requires-$1") ||
    { echo "! $1 $(head -n 1 "$0/requires-$1")"; exit 0; }
  echo "$1" $(printf "%s\n" "$required" | awk "{ print \$1 }")' "$work" '{}' >"$work/requires"
family=$(perl -e '
  my (%requires, %broken);
  while (<STDIN>) {
    if (/^! (\S+) (.*)$/) { $broken{$1} = $2; next; }
    my ($package, @required) = split;
    $requires{$package} = \@required;
  }
  my %family = ("glib-2.0" => 1);
  for (my $changed = 1; $changed;) {
    $changed = 0;
    for my $package (keys %requires) {
      next if $family{$package} || !grep { $family{$_} } @{ $requires{$package} };
      $family{$package} = $changed = 1;
    }
  }
  # A package whose requirements pkg-config cannot read may be one of them.
  for my $package (sort keys %broken) { print STDERR "$package: $broken{$package}\n"; }
  exit 1 if %broken;
  print join(" ", sort keys %family), "\n";
' <"$work/requires" 2>"$work/broken") ||
  cannot_judge "pkg-config cannot read what these packages require: $(tr '\n' ';' <"$work/broken")"
include_flags=$(pkg-config --cflags-only-I $family 2>&1) ||
  cannot_judge "pkg-config gives no include folders for them: $include_flags"

perl - "$compiler" "$work" "$include_flags" "$(nproc)" <<'PERL'
use strict;
use warnings;

my ($compiler, $work, $include_flags, $jobs) = @ARGV;
my @package_includes = map { s/^-I//r } split ' ', $include_flags;

# File under src/, and why no object of GLib's that it uses is shared between threads.
my %listed = (
  'agent/attachments/attachment_conversion.cpp' =>
    'g_get_tmp_dir: the temporary folder, which GLib settles once for the process',
);

# The headers of GLib and of the libraries built on it, by their names under an include folder (as
# a file includes them from their packages' own folders): the name's start (a folder) or the whole
# name. Those on this machine's Debian and the others of Debian's that the
# program could come to use.
my @headers = (
  ['GLib, GObject, GIO, GModule', qr{^(?:glib|glib-object|glib-unix|gmodule)\.h$|^(?:glib|gobject|gio|gmodule)/}],
  ['GObject Introspection', qr{^girepository(?:\.h$|/)}],
  ['GTK, GDK, GSK', qr{^(?:gtk|gdk|gsk|gail|unix-print)/}],
  ['GdkPixbuf', qr{^gdk-pixbuf(?:-xlib)?/}],
  ['WebKit', qr{^(?:webkit2|webkit|webkitdom)/}],
  ['JavaScriptCore', qr{^(?:jsc|JavaScriptCore)/}],
  ['libsoup', qr{^libsoup/}],
  ['json-glib', qr{^json-glib/}],
  ['libnotify', qr{^libnotify/}],
  ['ATK, AT-SPI', qr{^(?:atk|atspi)/|^atk-bridge\.h$}],
  ['Pango', qr{^pango/}],
  ['polkit', qr{^(?:polkit|polkitagent)/}],
  ['libadwaita, libhandy', qr{^(?:adwaita|handy)\.h$}],
  ['the GObject parts of cairo, HarfBuzz and graphene', qr{^(?:cairo-gobject|hb-glib|hb-gobject|graphene-gobject)\.h$}],
  ['Sysprof', qr{^sysprof(?:-ui)?\.h$}],
  ['libsecret', qr{^libsecret/}],
  ['GStreamer', qr{^gst/}],
  ['GUdev', qr{^gudev/}],
  ['libportal', qr{^libportal(?:-gtk3|-gtk4)?/}],
  ['GtkSourceView, VTE, librsvg', qr{^(?:gtksourceview|vte|librsvg)/}],
  ['dbus-glib', qr{^dbus/dbus-glib(?:-lowlevel|-bindings)?\.h$}],
  ['the indicators and their menus', qr{^(?:libayatana-appindicator|libappindicator|libdbusmenu-glib|libdbusmenu-gtk3?)/}],
  ['the C++ bindings of GLib and GTK', qr{^(?:glibmm|giomm|gtkmm|gdkmm|pangomm|atkmm)(?:\.h$|/)}],
);
my @prefixes = qw(g gtk gdk gsk webkit jsc soup pango atk atspi polkit adw gst gudev xdp vte rsvg gi);
my $lower = join '|', @prefixes;
my $upper = uc $lower;
my $call = qr{(?<![A-Za-z0-9_])((?:$lower)_[A-Za-z0-9_]+)\s*\(};
my $macro = qr{(?<![A-Za-z0-9_])((?:$upper)_[A-Z0-9_]*[A-Z0-9])(?![A-Za-z0-9_])};
# Any name of theirs, in any place: what the close reading could find in a file.
my $names_glib = qr{(?<![A-Za-z0-9_])(?:$lower|$upper)_};

# What the compiler takes for C or C++ by its ending (GCC's, and CMake's for sources and headers),
# and a template of one that the build configures.
my $source_ending = qr{\.(?:c|i|ii|cc|cp|cxx|cpp|CPP|c\+\+|C|h|hh|H|hp|hxx|hpp|HPP|h\+\+|tcc|inl|ipp|ixx|cppm|mpp|txx|hm)(?:\.in)?$};

open my $list, '<', "$work/files" or die "cannot read the file list: $!";
chomp(my @files = <$list>);
close $list;
my %exists = map { $_ => 1 } @files;

# A file's text, its lines joined where a backslash ends them, as the compiler joins them first.
my %raw;
sub raw {
  my ($file) = @_;
  return $raw{$file} //= do {
    open my $in, '<', $file or die "cannot read src/$file: $!";
    local $/;
    my $text = <$in> // '';
    $text =~ s/\\\r?\n//g;
    $text;
  };
}

# The file of the program that an include of `name` in `file` finds: beside the file, or under src/.
sub resolve {
  my ($file, $name) = @_;
  my $folder = $file =~ m{^(.*)/} ? $1 : '';
  for my $path (($folder eq '' ? $name : "$folder/$name"), $name) {
    my @parts;
    for my $part (split m{/}, $path) {
      next if $part eq '.' || $part eq '';
      if ($part eq '..') { pop @parts; next; }
      push @parts, $part;
    }
    my $normal = join '/', @parts;
    return $normal if $exists{$normal};
  }
  return undef;
}

sub header_library {
  my ($name) = @_;
  for my $header (@headers) { return $header->[0] if $name =~ $header->[1]; }
  return undef;
}

# Every name a file includes, and the files of the program among them, from its text as it is:
# this takes in more than the compiler would (an include in a comment), never less.
my (%loose_names, %loose_files);
for my $file (@files) {
  my @names = raw($file) =~ m{^(?:[ \t]*|.*?\*/[ \t]*)(?:\#|%:).*?(?:include|import)[^<"\n]*[<"]([^>"\n]+)[>"]}mg;
  $loose_names{$file} = \@names;
  $loose_files{$file} = [grep { defined } map { resolve($file, $_) } @names];
}

# The files that a CMakeLists.txt of src/ has the build compile as C or C++ whatever their ending:
# the source property LANGUAGE (set_source_files_properties, or set_property(SOURCE ...)), and the
# template of a configure_file whose output has an ending of C or C++. A variable that a
# CMakeLists.txt of src/ sets (set, list(APPEND)) is read in all of them with every value it is
# given, as the names and the language it stands for.
my @lists = grep { m{(?:^|/)CMakeLists\.txt$} } @files;
my %cmake_text = map { ($_ => raw($_) =~ s/#[^\n]*//gr) } @lists;
my %variables;
for my $text (values %cmake_text) {
  while ($text =~ /\b(?:set\s*\(|list\s*\(\s*APPEND\s+)\s*([A-Za-z0-9_]+)([^()]*)\)/gi) {
    my ($name, $values) = ($1, $2);
    $values =~ s/\b(?:CACHE\s+\S+\s+"[^"]*"|PARENT_SCOPE|FORCE)\b//g;
    push @{ $variables{$name} }, split ' ', $values;
  }
}
sub expanded {
  my ($text) = @_;
  for (1 .. 8) {
    last if !($text =~ s/\$\{([A-Za-z0-9_]+)\}/exists $variables{$1} ? join(' ', @{ $variables{$1} }) : "\${$1}"/ge);
  }
  return $text;
}
my $output_ending = qr{\.(?:c|i|ii|cc|cp|cxx|cpp|CPP|c\+\+|C|ixx|cppm|mpp)"?$};
my %language;
for my $lists (@lists) {
  my $text = expanded($cmake_text{$lists});
  my @settings;
  push @settings, [$1, $2] while $text =~ /\bset_source_files_properties\s*\(([^()]*?)\bPROPERTIES\b[^()]*?\bLANGUAGE\s+"?(C|CXX)\b/gi;
  push @settings, [$1, $2] while $text =~ /\bset_property\s*\(\s*SOURCE\b([^()]*?)\bPROPERTY\s+LANGUAGE\s+"?(C|CXX)\b/gi;
  while ($text =~ /\bconfigure_file\s*\(\s*([^\s()]+)\s+([^\s()]+)/gi) {
    my ($input, $output) = ($1, $2);
    push @settings, [$input, $output =~ /\.c"?$/ ? 'C' : 'CXX'] if $output =~ $output_ending;
  }
  for my $setting (@settings) {
    my ($names, $language) = @$setting;
    for my $name (split ' ', $names =~ s/\b(?:DIRECTORY|TARGET_DIRECTORY)\s+\S+//gr) {
      $name =~ s/^"|"$//g;
      $name =~ s{^\$\{CMAKE_CURRENT_SOURCE_DIR\}/}{};
      my $file = resolve($lists, $name);
      $language{$file} = uc $language eq 'C' ? 'c' : 'c++' if defined $file;
    }
  }
}
sub language_of {
  my ($file) = @_;
  return $language{$file} // ($file =~ m{\.[ci](?:\.in)?$} ? 'c' : 'c++');
}

# The sources: by ending or by the build's LANGUAGE, and every file of src/ that one of them includes.
my %source = map { $_ => 1 } grep { $_ =~ $source_ending || exists $language{$_} } @files;
my @pending = sort keys %source;
while (defined(my $file = shift @pending)) {
  for my $found (@{ $loose_files{$file} }) {
    next if $source{$found}++;
    push @pending, $found;
  }
}
my @sources = sort keys %source;

# The headers the compiler includes, found by its preprocessor (-M, with the packages' include
# folders; -MG lists a header it cannot find as it is spelt): for each file of one language,
# the files its includes bring in, itself and through further headers.
my %standards = ('c' => '-std=c17', 'c++' => '-std=c++23');
sub included_headers {
  my ($language, @paths) = @_;
  my @listed = @paths;
  my (%included, @batches, @running);
  push @batches, [splice @paths, 0, 40] while @paths;
  my $collect = sub {
    my ($run) = @_;
    my $text = do { local $/; readline $run->[0] } // '';
    close $run->[0];
    $text =~ s/\\\n//g;
    for my $rule (split /\n/, $text) {
      next if $rule !~ /^[^:]+:\s*(.*)$/;
      my @headers = map { s/\\(.)/$1/gr } split /(?<!\\)\s+/, $1;
      my $input = shift @headers;
      $included{$input} = \@headers if defined $input;
    }
  };
  for my $batch (@batches) {
    # A file the compiler refuses (an #error of a header included out of its context) still has
    # its headers listed up to there: only a file with no list at all is an error.
    # Its complaints go into a file of their own, shown when a file has no list.
    open my $run, '-|', 'sh', '-c', '"$@" 2>>"$0"', "$work/preprocessor-errors", $compiler, '-x', $language,
      $standards{$language}, '-M', '-MG', '-w', '-I', '.', (map { ('-I', $_) } @package_includes), @$batch
      or die "cannot run $compiler: $!";
    push @running, [$run];
    $collect->(shift @running) if @running >= $jobs;
  }
  $collect->(shift @running) while @running;
  for my $path (@listed) {
    next if $included{$path};
    system 'cat', "$work/preprocessor-errors";
    die "$compiler listed no headers for $path\n";
  }
  return \%included;
}

# The compiler's own include folders, and the packages', for telling which library a header is of.
my %folders;
for my $language (keys %standards) {
  open my $verbose, '-|', 'sh', '-c', '"$0" -x "$1" -E -v - </dev/null 2>&1', $compiler, $language
    or die "cannot run $compiler: $!";
  my $text = do { local $/; <$verbose> // '' };
  close $verbose;
  my ($list) = $text =~ /search starts here:\n(.*)End of search list/s;
  $folders{$language} = [@package_includes, map { s/^\s+|\s+$//gr } split /\n/, $list // ''];
  $folders{$language} = [grep { !m{^#include} } @{ $folders{$language} }];
}

# The library of theirs whose header `path` is: its name from any include folder that holds it
# (or as it is spelt, where the compiler did not find it), with a package's own folder in front
# of it or not (glib-2.0/glib.h, json-glib-1.0/json-glib/json-glib.h).
sub library_of_header {
  my ($language, $path) = @_;
  # A header that the compiler found in src/ (the folder it runs in) is the program's own.
  return undef if $path !~ m{^/} && -f $path;
  my @names = $path =~ m{^/} ? map { index($path, "$_/") == 0 ? substr($path, length($_) + 1) : () } @{ $folders{$language} } : ($path);
  for my $name (@names) {
    for my $candidate ($name, $name =~ s{^[A-Za-z0-9_.+]+-[0-9][0-9.]*/}{}r) {
      my $library = header_library($candidate);
      return $library if defined $library;
    }
  }
  return undef;
}

# The first header of theirs in a list of headers that a file includes: [its library, its path].
sub first_header_of_theirs {
  my ($language, $headers) = @_;
  for my $header (@$headers) {
    my $library = library_of_header($language, $header);
    return [$library, $header] if defined $library;
  }
  return undef;
}

# What each name that a source includes and no file of the program answers brings in: each on its
# own, in the language of the sources that include it. A header of the compiler's own C++ library
# (the first folder that holds the name is one of its c++ folders) includes only that library and
# the C library's headers, and is left out, as is a name spelt as a header of theirs.
sub in_the_cxx_library {
  my ($language, $name) = @_;
  for my $folder (@{ $folders{$language} }) {
    return $folder =~ m{/c\+\+/} if -f "$folder/$name";
  }
  return 0;
}
my %outside_names;
for my $file (@sources) {
  my $language = language_of($file);
  for my $name (@{ $loose_names{$file} }) {
    next if defined resolve($file, $name) || defined header_library($name) || in_the_cxx_library($language, $name);
    $outside_names{$language}{$name} = 1;
  }
}
my %name_brings;
for my $language (sort keys %outside_names) {
  my $folder = "$work/names-$language";
  mkdir $folder or die "cannot make $folder: $!";
  my (%path_of, $count);
  for my $name (sort keys %{ $outside_names{$language} }) {
    my $path = sprintf '%s/%d.%s', $folder, ++$count, $language eq 'c' ? 'c' : 'cpp';
    open my $out, '>', $path or die "cannot write $path: $!";
    print {$out} "#include <$name>\n";
    close $out;
    $path_of{$name} = $path;
  }
  my $included = included_headers($language, values %path_of);
  for my $name (keys %path_of) {
    my $theirs = first_header_of_theirs($language, $included->{ $path_of{$name} });
    $name_brings{$language}{$name} = $theirs if defined $theirs;
  }
}

# An include that the compiler's preprocessor alone can follow: one through a macro, and
# #include_next.
my $unspelt_include = qr{^[ \t]*(?:\#|%:)[ \t]*(?:include|import)(?:_next\b|[ \t]*[^<"\s])}m;
# The same for the text as it is, where a comment may stand before it on its line.
my $loose_unspelt_include = qr{^(?:[ \t]*|.*?\*/[ \t]*)(?:\#|%:)[ \t]*(?:include|import)(?:_next\b|[ \t]*[^<"\s])}m;

# Whether a source could use theirs: its text names anything of theirs, it includes a header of
# theirs, a name that brings one in or a file of the program that could, up to every file it
# reaches, or it has an include that only the preprocessor can follow.
my %looks;
for my $file (@sources) {
  my $language = language_of($file);
  my $names_theirs = raw($file) =~ $names_glib || raw($file) =~ $loose_unspelt_include ||
    grep { defined header_library($_) || $name_brings{$language}{$_} } @{ $loose_names{$file} };
  $looks{$file} = $names_theirs ? 1 : 0;
}
for (my $changed = 1; $changed;) {
  $changed = 0;
  for my $file (@sources) {
    next if $looks{$file} || !grep { $looks{$_} } @{ $loose_files{$file} };
    $looks{$file} = $changed = 1;
  }
}

# A file read closely: its includes, and the rest of its code without its strings, on one line.
my %read;
sub read_closely {
  my ($file) = @_;
  return $read{$file} if $read{$file};
  my $copy = "$work/source";
  open my $out, '>', $copy or die "cannot write $copy: $!";
  print {$out} raw($file);
  close $out;
  # The compiler's own comment removal: the preprocessor, told that the file is preprocessed,
  # strips the comments and leaves everything else as it is.
  my $language = language_of($file);
  open my $stripped, '-|', $compiler, '-x', $language, $standards{$language}, '-fpreprocessed', '-dD', '-E', '-P', '-w', $copy
    or die "cannot run $compiler: $!";
  my $text = do { local $/; <$stripped> // '' };
  close $stripped or die "src/$file: $compiler could not strip its comments\n";
  # Token by token, so that nothing inside a string counts: an include directive (its name kept
  # apart), a raw string, a string, a character, a number (which may hold a quote as a separator),
  # a name. All but the names become a space.
  my @includes;
  $text =~ s{(^[ \t]*(?:\#|%:)[ \t]*(?:include|import)[ \t]*[<"]([^>"\n]+)[>"])|((?:u8|[uUL])?R"([^()\\ \t\n]{0,16})\(.*?\)\4")|((?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")|((?:u8|[uUL])?'(?:[^'\\\n]|\\.)+')|(\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)|([A-Za-z_][A-Za-z0-9_]*)}{
    push @includes, $2 if defined $2;
    defined $8 ? $8 : ' '
  }gmse;
  my $unspelt = $text =~ $unspelt_include;
  $text =~ s/\s+/ /g;
  return $read{$file} = { includes => \@includes, code => $text, unspelt => $unspelt };
}

# The files read closely: those outside the shell that could use theirs, and the files of the
# program they include that could.
my %close;
@pending = grep { $looks{$_} && !m{^shell/} } @sources;
while (defined(my $file = shift @pending)) {
  next if $close{$file}++;
  push @pending, grep { $looks{$_} } @{ $loose_files{$file} };
}

# The headers of theirs that each of these includes, itself or through files of the program:
# header => [its library, the include of the program's file it comes in through, or none].
my %brings;
for my $file (keys %close) {
  my $language = language_of($file);
  for my $name (@{ read_closely($file)->{includes} }) {
    # A file of the program's own that the name finds is read as one (below), whatever its name.
    next if defined resolve($file, $name);
    my $library = header_library($name);
    if (defined $library) {
      $brings{$file}{"<$name>"} = [$library, ''];
    } elsif (my $theirs = $name_brings{$language}{$name}) {
      $brings{$file}{$theirs->[1]} = [$theirs->[0], $name];
    }
  }
}
# A file with an include only the preprocessor follows: the headers the compiler includes for it.
my %unspelt_files;
push @{ $unspelt_files{language_of($_)} }, $_ for grep { read_closely($_)->{unspelt} } sort keys %close;
for my $language (sort keys %unspelt_files) {
  my $included = included_headers($language, @{ $unspelt_files{$language} });
  for my $file (@{ $unspelt_files{$language} }) {
    my $theirs = first_header_of_theirs($language, $included->{$file});
    $brings{$file}{ $theirs->[1] } = [$theirs->[0], 'an include the preprocessor follows'] if defined $theirs;
  }
}
for (my $changed = 1; $changed;) {
  $changed = 0;
  for my $file (sort keys %close) {
    for my $name (@{ read_closely($file)->{includes} }) {
      my $included = resolve($file, $name);
      next if !defined $included || !$close{$included};
      for my $header (sort keys %{ $brings{$included} }) {
        next if $brings{$file}{$header};
        $brings{$file}{$header} = [$brings{$included}{$header}[0], $name];
        $changed = 1;
      }
    }
  }
}

my $failed = 0;
for my $file (grep { $close{$_} && !m{^shell/} } @sources) {
  my @uses = map {
    my ($library, $through) = @{ $brings{$file}{$_} };
    "$_ of $library" . ($through ne '' ? " through $through" : '')
  } sort keys %{ $brings{$file} // {} };
  my $code = read_closely($file)->{code};
  my %seen;
  push @uses, grep { !$seen{$_}++ } map { "$_(" } $code =~ /$call/g;
  push @uses, grep { !$seen{$_}++ } $code =~ /$macro/g;
  next if !@uses;
  if (exists $listed{$file}) {
    print "listed: src/$file ($listed{$file})\n";
  } else {
    printf STDERR "FAILED: src/%s uses GLib outside the shell and is not listed (tests/sanitize/check_glib_callers.sh): %s\n",
      $file, join('; ', @uses);
    $failed = 1;
  }
}
for my $file (sort keys %listed) {
  next if $exists{$file};
  print STDERR "FAILED: src/$file is listed and is gone\n";
  $failed = 1;
}
print "read closely: ", scalar(keys %close), " of the ", scalar(@sources), " sources of src/\n";
exit $failed;
PERL
