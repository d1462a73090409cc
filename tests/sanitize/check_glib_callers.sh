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
# What this check cannot see: a call into the shell. A new shell function that calls GLib and is
# called off the main thread, or an object of GLib's that the shell hands to another thread,
# passes it, and a race through it is left out with GLib's own: the list above is kept by hand, and
# such a function goes into it, with why it shares nothing. Nor does the check see a name it does
# not know: a library missing from its list of headers below, a function reached through a
# pointer, a name pasted together by a macro.
#
# The check fails on any other file of src/ outside the shell that uses them: before it is listed,
# what it shares between threads goes under a lock the sanitizer sees. A file uses them when, with
# its comments stripped as the compiler strips them and its strings left out:
#   - it includes a header of theirs (the list below), or a header of the program that includes one,
#     itself or through further headers of the program: a header of the shell that includes GTK
#     brings GTK to a file outside the shell that includes it;
#   - it calls a function of theirs (g_, gtk_, gdk_, gsk_, webkit_, jsc_, soup_, pango_, atk_,
#     atspi_, polkit_, adw_, gst_, gudev_, xdp_, vte_, rsvg_ and gi_, whatever white space or lines
#     stand between the name and its parenthesis). json-glib's json_, libnotify's notify_ and
#     libsecret's secret_ are the program's own names too: their functions are found by the
#     headers that declare them.
#   - it names one of their macros or constants (G_OBJECT, G_TYPE_STRING, GTK_WINDOW, WEBKIT_WEB_VIEW:
#     the same prefixes in capitals).
# The files read are every file of src/ that the compiler takes for C or C++ by its ending, and
# every file that one of them includes, whatever its ending.
# Usage: check_glib_callers.sh SOURCE_DIR [C++ COMPILER]
set -euo pipefail
src=$1
compiler=${2:-g++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$src/src"
find . -type f -printf '%P\n' | sort > "$work/files"

perl - "$compiler" "$work" <<'PERL'
use strict;
use warnings;

my ($compiler, $work) = @ARGV;

# File under src/, and why no object of GLib's that it uses is shared between threads.
my %listed = (
  'agent/attachments/attachment_conversion.cpp' =>
    'g_get_tmp_dir: the temporary folder, which GLib settles once for the process',
);

# The headers of GLib and of the libraries built on it, as a file includes them: the name's start
# (a folder) or the whole name. Those on this machine's Debian and the others of Debian's that the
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
  my @names = raw($file) =~ m{^[ \t]*#.*?include[^<"\n]*[<"]([^>"\n]+)[>"]}mg;
  $loose_names{$file} = \@names;
  $loose_files{$file} = [grep { defined } map { resolve($file, $_) } @names];
}

# The sources: by ending, and every file of src/ that one of them includes.
my %source = map { $_ => 1 } grep { $_ =~ $source_ending } @files;
my @pending = sort keys %source;
while (defined(my $file = shift @pending)) {
  for my $found (@{ $loose_files{$file} }) {
    next if $source{$found}++;
    push @pending, $found;
  }
}
my @sources = sort keys %source;

# Whether a source could use theirs: its text names anything of theirs, or it includes a header of
# theirs or a file of the program that could, up to every file it reaches.
my %looks;
for my $file (@sources) {
  my $names_theirs = raw($file) =~ $names_glib || grep { defined header_library($_) } @{ $loose_names{$file} };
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
  my $language = $file =~ m{\.[ci](?:\.in)?$} ? 'c' : 'c++';
  my $standard = $language eq 'c' ? '-std=c17' : '-std=c++23';
  open my $stripped, '-|', $compiler, '-x', $language, $standard, '-fpreprocessed', '-dD', '-E', '-P', '-w', $copy
    or die "cannot run $compiler: $!";
  my $text = do { local $/; <$stripped> // '' };
  close $stripped or die "src/$file: $compiler could not strip its comments\n";
  # Token by token, so that nothing inside a string counts: an include directive (its name kept
  # apart), a raw string, a string, a character, a number (which may hold a quote as a separator),
  # a name. All but the names become a space.
  my @includes;
  $text =~ s{(^[ \t]*\#[ \t]*include[ \t]*[<"]([^>"\n]+)[>"])|((?:u8|[uUL])?R"([^()\\ \t\n]{0,16})\(.*?\)\4")|((?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")|((?:u8|[uUL])?'(?:[^'\\\n]|\\.)+')|(\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)|([A-Za-z_][A-Za-z0-9_]*)}{
    push @includes, $2 if defined $2;
    defined $8 ? $8 : ' '
  }gmse;
  $text =~ s/\s+/ /g;
  return $read{$file} = { includes => \@includes, code => $text };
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
  for my $name (@{ read_closely($file)->{includes} }) {
    my $library = header_library($name);
    $brings{$file}{"<$name>"} = [$library, ''] if defined $library;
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
