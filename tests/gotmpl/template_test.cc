// Table-driven tests of the template engine. Expected texts are what Go's
// text/template and fmt produce for the same template and data.
#include "gotmpl/template.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gotmpl {
namespace {

// One template and the single outcome expected of it. An empty want_error marks a row that must
// succeed. In a failing row `want` is left empty and is not compared. Check reads the first
// character of want_error, so it must point to a string, never be null.
struct Case {
  const char* tmpl;
  const char* want;        // output, when `error` is empty
  const char* want_error;  // the full error text, or empty
};

// The data most tables run against, as a Go program would decode it from
// JSON into interface{} (with integral numbers as int).
Value Fixture() {
  // The key "zz" is missing on purpose: templates use it for an absent key, as against "n", which
  // is present and null. The two print alike but fail differently, as `len .zz` and `len .n` show.
  // "big" does not fit in 32 bits, so it also checks the width of integers.
  return FromJson(nlohmann::json::parse(R"({
    "l": [1, "a", null], "m": {"a": {"b": 2}, "c": 1}, "n": null, "s": "str",
    "i": 42, "f": 1.5, "b": true, "e": [], "em": {}, "neg": -7, "big": 12345678901})"));
}

// The record manifests are rendered with.
Value Record() {
  // A struct value rather than a map, which changes what an unknown name does: `.Foo` is an error
  // here, while `.zz` on the map of Fixture prints `<no value>`. The type name appears in error
  // texts and in `%#v`, and the fields print in the order given here, as `{reg.example ns1}`.
  return StructValue("main.renderData", {{"ImageRegistry", StringValue("reg.example")},
                                         {"Namespace", StringValue("ns1")}});
}

// Parses and runs one row, and folds failures of both stages into got_error, so a table may mix
// them. The text tells them apart: in these tables a parse error gives only a line, as in `t:1:`,
// while an execution error adds a column and the failing node, as in `t:1:8: executing "t" at
// <.s>`.
void Check(const Case& c, const Value& data) {
  // Names the template in each failure below. Without it, all rows of a table would report the
  // same source lines.
  SCOPED_TRACE(c.tmpl);
  auto t = Template::Parse("t", c.tmpl);
  std::string got_error;
  std::string got;
  if (!t) {
    got_error = t.error().Message();
  } else {
    auto out = t->Execute(data);
    if (out) {
      got = *out;
    } else {
      got_error = out.error().Message();
    }
  }
  // Compared for succeeding rows too, so an unexpected error is shown with its text rather than
  // only as an empty output.
  EXPECT_EQ(got_error, c.want_error);
  // Only a succeeding row has an output to compare: on an error Execute returns no text, and `got`
  // is still empty.
  if (*c.want_error == '\0') {
    EXPECT_EQ(got, c.want);
  }
}

// clang-format off
const Case kSyntaxCases[] = {
    {R"gt({{1i}} {{1+2i}} {{-1.5-2e3i}} {{printf "%.2f %T %d" 1+2i 3i 4i}} {{eq 1i 1i}} {{if 0i}}t{{else}}f{{end}})gt",
     R"gt((0+1i) (1+2i) (-1.5-2000i) (1.00+2.00i) complex128 %!d(complex128=(0+4i)) true f)gt",
     R"gt()gt"},
    {R"gt(plain text)gt",
     R"gt(plain text)gt",
     R"gt()gt"},
    {R"gt(a {{- 1 -}} b)gt",
     R"gt(a1b)gt",
     R"gt()gt"},
    {R"gt(a {{-1}} b)gt",
     R"gt(a -1 b)gt",
     R"gt()gt"},
    {R"gt(a{{1 -}}  
 b)gt",
     R"gt(a1b)gt",
     R"gt()gt"},
    {R"gt(x  {{- /* c */ -}}  y)gt",
     R"gt(xy)gt",
     R"gt()gt"},
    {R"gt(x {{/* c */}} y)gt",
     R"gt(x  y)gt",
     R"gt()gt"},
    {R"gt({{- /* lead */ -}}
  {{ .s -}}  
  {{- "y" }})gt",
     R"gt(stry)gt",
     R"gt()gt"},
    {R"gt(a  {{- "b" -}}  c)gt",
     R"gt(abc)gt",
     R"gt()gt"},
    {R"gt({{3 -}}

4)gt",
     R"gt(34)gt",
     R"gt()gt"},
    {R"gt({{- -3 -}})gt",
     R"gt(-3)gt",
     R"gt()gt"},
    {R"gt({{"\u00e9\x41\101\n"}})gt",
     R"gt(éAA
)gt",
     R"gt()gt"},
    {R"gt({{`a\nb`}})gt",
     R"gt(a\nb)gt",
     R"gt()gt"},
    {R"gt({{`raw
x`}})gt",
     R"gt(raw
x)gt",
     R"gt()gt"},
    {R"gt({{1_0}} {{0x_1f}} {{0o17}} {{017}} {{0b11}} {{0X1f}} {{-0x10}})gt",
     R"gt(10 31 15 15 3 31 -16)gt",
     R"gt()gt"},
    {R"gt({{-1.5e3}} {{+5}} {{.5e-3}} {{0x1p-2}} {{1.}} {{'\n'}} {{'é'}} {{'\x41'}} {{'\u00e9'}} {{'\101'}})gt",
     R"gt(-1500 5 0.0005 0.25 1 10 233 65 233 65)gt",
     R"gt()gt"},
    {R"gt({{1.0}} {{1e6}} {{1e21}} {{1e-7}} {{123456789.0}} {{.5}} {{-0}})gt",
     R"gt(1 1e+06 1e+21 1e-07 1.23456789e+08 0.5 0)gt",
     R"gt()gt"},
    {R"gt({{true}} {{false}} {{printf "%T %T %T %T" 'a' 0x10 1e3 0x1p4}})gt",
     R"gt(true false int int float64 float64)gt",
     R"gt()gt"},
    {R"gt({{(1)}} {{(.s)}} {{(.m).a.b}} {{(.m.a).b}} {{(index .m "a").b}})gt",
     R"gt(1 str 2 2 2)gt",
     R"gt()gt"},
    {R"gt({{.s|len}} {{(.s|len)}} {{.s | len | printf "%03d"}})gt",
     R"gt(3 3 003)gt",
     R"gt()gt"},
    {R"gt({{"%d-%d" | printf 1}} {{printf "%s-%s" "a" | printf "[%s]"}} {{3 | printf "%d %d" 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:19: executing "t" at <1>: expected string; found 1)gt"},
    {R"gt({{.}})gt",
     R"gt(map[b:true big:12345678901 e:[] em:map[] f:1.5 i:42 l:[1 a <nil>] m:map[a:map[b:2] c:1] n:<nil> neg:-7 s:str])gt",
     R"gt()gt"},
    {R"gt({{.n}}|{{.zz}}|{{.m.zz}})gt",
     R"gt(<no value>|<no value>|<no value>)gt",
     R"gt()gt"},
    {R"gt({{.l}} {{.m}} {{.e}} {{.em}} {{.f}} {{.big}} {{.neg}})gt",
     R"gt([1 a <nil>] map[a:map[b:2] c:1] [] map[] 1.5 12345678901 -7)gt",
     R"gt()gt"},
    {R"gt()gt",
     R"gt()gt",
     R"gt()gt"},
    {R"gt({{/* only */}})gt",
     R"gt()gt",
     R"gt()gt"},
};
// clang-format on

// clang-format off
const Case kControlCases[] = {
    {R"gt({{if .b}}yes{{else}}no{{end}} {{if .e}}y{{else if .em}}z{{else if .s}}w{{end}})gt",
     R"gt(yes w)gt",
     R"gt()gt"},
    {R"gt({{with .zz}}x{{else}}y{{end}} {{with .m.a}}{{.b}}{{end}})gt",
     R"gt(y 2)gt",
     R"gt()gt"},
    {R"gt({{range .e}}x{{else}}empty{{end}} {{range .zz}}x{{else}}nil{{end}})gt",
     R"gt(empty nil)gt",
     R"gt()gt"},
    {R"gt({{range .l}}[{{.}}]{{end}})gt",
     R"gt([1][a][<no value>])gt",
     R"gt()gt"},
    {R"gt({{range .m}}{{.}},{{end}})gt",
     R"gt(map[b:2],1,)gt",
     R"gt()gt"},
    {R"gt({{range $k, $v := .m}}{{$k}}={{$v}},{{end}})gt",
     R"gt(a=map[b:2],c=1,)gt",
     R"gt()gt"},
    {R"gt({{range $i, $e := .l}}{{$i}}={{$e}};{{end}})gt",
     R"gt(0=1;1=a;2=<no value>;)gt",
     R"gt()gt"},
    // eq on mixed types fails before any keyword runs.
    {R"gt({{range .l}}{{if eq . "a"}}{{continue}}{{end}}{{.}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:17: executing "t" at <eq . "a">: error calling eq: incompatible types for comparison)gt"},
    {R"gt({{range .l}}{{.}}{{if eq . "a"}}{{break}}{{end}}{{end}}|{{range $x := .l}}{{range $.l}}{{break}}{{end}}{{$x}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:22: executing "t" at <eq . "a">: error calling eq: incompatible types for comparison)gt"},
    {R"gt({{range .l}}{{if eq (printf "%v" .) "a"}}{{continue}}{{end}}{{.}};{{end}})gt",
     R"gt(1;<no value>;)gt",
     R"gt()gt"},
    {R"gt({{range .l}}{{.}}{{if eq (printf "%v" .) "a"}}{{break}}{{end}};{{end}}|{{range $x := .l}}{{range $.l}}{{break}}{{end}}{{$x}}{{end}})gt",
     R"gt(1;a|1a<no value>)gt",
     R"gt()gt"},
    // break and continue inside a nested range end or skip only the inner one.
    {R"gt({{range $x := .l}}{{range $y := $.l}}{{if eq (printf "%v" $y) "a"}}{{break}}{{end}}{{$x}}{{$y}};{{end}}|{{end}})gt",
     R"gt(11;|a1;|<no value>1;|)gt",
     R"gt()gt"},
    {R"gt({{range $x := .l}}{{range $.l}}{{if eq (printf "%v" .) "1"}}{{continue}}{{end}}{{.}}{{end}}{{if eq (printf "%v" $x) "a"}}{{break}}{{end}}/{{end}}.)gt",
     R"gt(a<no value>/a<no value>.)gt",
     R"gt()gt"},
    {R"gt({{range .e}}{{break}}{{else}}none{{end}} {{range $k, $v := .m}}{{if eq $k "a"}}{{continue}}{{end}}{{$k}}={{$v}}{{end}})gt",
     R"gt(none c=1)gt",
     R"gt()gt"},
    {R"gt({{define "x"}}X{{.}}{{end}}{{template "x"}}{{template "x" .s}})gt",
     R"gt(X<no value>Xstr)gt",
     R"gt()gt"},
    {R"gt({{block "b" .}}B{{.s}}{{end}}|{{template "b" .m}})gt",
     R"gt(Bstr|B<no value>)gt",
     R"gt()gt"},
    {R"gt({{define "x"}} {{end}}{{define "x"}}Y{{end}}{{template "x"}})gt",
     R"gt(Y)gt",
     R"gt()gt"},
    {R"gt({{define "r"}}{{if .}}{{.}}{{template "r" (slice . 1)}}{{end}}{{end}}{{template "r" "abc"}})gt",
     R"gt(abcbcc)gt",
     R"gt()gt"},
    {R"gt({{- if .b }}
  yes
{{- end }}
)gt",
     R"gt(
  yes
)gt",
     R"gt()gt"},
};
// clang-format on

// clang-format off
const Case kVariablesCases[] = {
    {R"gt({{$x := 1}}{{$x}}{{if 1}}{{$x := 2}}{{$x}}{{end}}{{$x}})gt",
     R"gt(121)gt",
     R"gt()gt"},
    {R"gt({{$x := 1}}{{with $x := 2}}{{$x}}{{end}}{{$x}})gt",
     R"gt(21)gt",
     R"gt()gt"},
    {R"gt({{$x := 0}}{{range .l}}{{$x = .}}{{end}}{{$x}})gt",
     R"gt(<no value>)gt",
     R"gt()gt"},
    {R"gt({{$x := 1}}{{$x = 2}}{{$x}})gt",
     R"gt(2)gt",
     R"gt()gt"},
    {R"gt({{$}} {{$.s}})gt",
     R"gt(map[b:true big:12345678901 e:[] em:map[] f:1.5 i:42 l:[1 a <nil>] m:map[a:map[b:2] c:1] n:<nil> neg:-7 s:str] str)gt",
     R"gt()gt"},
    {R"gt({{with .m}}{{$.s}}{{.c}}{{end}})gt",
     R"gt(str1)gt",
     R"gt()gt"},
    {R"gt({{define "r"}}{{$}}{{end}}{{$x := 1}}{{template "r" 5}})gt",
     R"gt(5)gt",
     R"gt()gt"},
    {R"gt({{$x := .m}}{{$x.a.b}} {{$.m.a.b}})gt",
     R"gt(2 2)gt",
     R"gt()gt"},
    {R"gt({{$n := .n}}{{$n.x}})gt",
     R"gt(<no value>)gt",
     R"gt()gt"},
    {R"gt({{with $x := .m.a}}{{$x.b}}{{.b}}{{end}})gt",
     R"gt(22)gt",
     R"gt()gt"},
    {R"gt({{range $x := .m}}{{$x.b}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:22: executing "t" at <$x.b>: can't evaluate field b in type interface {})gt"},
    {R"gt({{$x:=1}}{{$x}} {{ $y= 2}}{{$y}})gt",
     R"gt()gt",
     R"gt(template: t:1: bad character U+003D '=')gt"},
    {R"gt({{with $ := 1}}{{$}}{{end}}{{$}})gt",
     R"gt(1map[b:true big:12345678901 e:[] em:map[] f:1.5 i:42 l:[1 a <nil>] m:map[a:map[b:2] c:1] n:<nil> neg:-7 s:str])gt",
     R"gt()gt"},
};
// clang-format on

// clang-format off
const Case kFunctionsCases[] = {
    {R"gt({{and 1 .s}} {{and 0 .s}} {{or .zz 5}} {{or 0 ""}} {{and .b .b}} {{1 | and 2}} {{0 | or 3}})gt",
     R"gt(str 0 5  true 1 3)gt",
     R"gt()gt"},
    {R"gt({{and 0 (index .l 9)}} {{or 1 (index .l 9)}})gt",
     R"gt(0 1)gt",
     R"gt()gt"},
    {R"gt({{not 0}} {{not 1}} {{not .zz}} {{not .l}} {{not .e}})gt",
     R"gt(true false true false true)gt",
     R"gt()gt"},
    {R"gt({{.m.a | len}} {{len .s}} {{len .l}} {{len .em}} {{len "é"}})gt",
     R"gt(1 3 3 0 2)gt",
     R"gt()gt"},
    {R"gt({{index .l 0}} {{index .l 1}} {{index .l 2}} {{index .m "a" "b"}} {{index .m "zz"}} {{index .s 0}})gt",
     R"gt(1 a <no value> 2 <no value> 115)gt",
     R"gt()gt"},
    {R"gt({{slice .s 1}} {{slice .s 1 2}} {{slice .l}} {{slice .l 0 1}})gt",
     R"gt(tr t [1 a <nil>] [1])gt",
     R"gt()gt"},
    {R"gt({{eq 1 1}} {{eq 1 2 3 1}} {{eq "a" "a"}} {{eq .s "str"}} {{ne 1 2}} {{eq .b true}} {{eq 1.5 .f}} {{eq .zz nil}} {{eq .n .n}} {{eq .zz "x"}})gt",
     R"gt(true true true true true true true true true false)gt",
     R"gt()gt"},
    {R"gt({{lt 1 2}} {{le 2 2}} {{gt "b" "a"}} {{ge 1.5 2.5}} {{lt .neg 0}} {{lt .i .big}})gt",
     R"gt(true true true false true true)gt",
     R"gt()gt"},
    {R"gt({{print}} {{print 1}} {{print 1 2}} {{print "a" "b"}} {{print 1 "a" 2}} {{print .l .m}} {{print nil}} {{print .zz}})gt",
     R"gt( 1 1 2 ab 1a2 [1 a <nil>] map[a:map[b:2] c:1] <nil> <nil>)gt",
     R"gt()gt"},
    {R"gt({{println 1 "a" .zz}})gt",
     R"gt(1 a <nil>
)gt",
     R"gt()gt"},
    {R"gt({{html "<a href='x'>&\""}} {{html 1 2}} {{html .zz}} {{js "a'b\"<>&=\t"}} {{urlquery "a b/c~" "d"}})gt",
     R"gt(&lt;a href=&#39;x&#39;&gt;&amp;&#34; 1 2 &lt;no value&gt; a\'b\"\u003C\u003E\u0026\u003D\u0009 a+b%2Fc~d)gt",
     R"gt()gt"},
    {R"gt({{if and .b (eq .s "str") (not .zz)}}ok{{end}} {{if or (eq .i 1) (gt .i 40)}}big{{end}})gt",
     R"gt(ok big)gt",
     R"gt()gt"},
};
// clang-format on

// clang-format off
const Case kPrintfCases[] = {
    {R"gt({{printf "%b|%#x|%#X|%#-8x|%x" 2.5 1.5 1e-7 0.0 -3.0}})gt",
     R"gt(5629499534213120p-51|0x1.8000p+00|0X1.AD7F29ABCAF48P-24|0x0.0000p+00|-0x1.8p+01)gt",
     R"gt()gt"},
    {R"gt({{printf "%.1v|% .6G|%#g|%.*U|%#.6U" 0.0 -0.0 1.0 6 65 233}})gt",
     R"gt(0|-0|1.00000|U+000041|U+0000E9 'é')gt",
     R"gt()gt"},
    {R"gt({{printf "%d %5d %-5d| %05d %+d %x %X %o %O %b %c %q %U %#U" 42 42 42 42 42 255 255 8 8 5 65 65 65 233}})gt",
     R"gt(42    42 42   | 00042 +42 ff FF 10 0o10 101 A 'A' U+0041 U+00E9 'é')gt",
     R"gt()gt"},
    {R"gt({{printf "%#x %#o %#b % d % x %x" 255 8 5 42 "hi" "hi"}})gt",
     R"gt(0xff 010 0b101  42 68 69 6869)gt",
     R"gt()gt"},
    {R"gt({{printf "%v %v %v %v %v" 1.0 1e6 1e21 1e-5 123456789.123}})gt",
     R"gt(1 1e+06 1e+21 1e-05 1.23456789123e+08)gt",
     R"gt()gt"},
    {R"gt({{printf "%f %.2f %8.3f %-8.2f| %e %E %g %G %.3g %10.4e" 3.14159 3.14159 3.14159 3.14159 1234.5678 1234.5678 1234.5678 0.00001234 1234.5678 1234.5678}})gt",
     R"gt(3.141590 3.14    3.142 3.14    | 1.234568e+03 1.234568E+03 1234.5678 1.234E-05 1.23e+03 1.2346e+03)gt",
     R"gt()gt"},
    {R"gt({{printf "%s %10s %-10s| %.2s %q %x %X % x %#x" "hello" "hi" "hi" "hello" "a\"b" "hi" "hi" "hi" "hi"}})gt",
     R"gt(hello         hi hi        | he "a\"b" 6869 6869 68 69 0x6869)gt",
     R"gt()gt"},
    {R"gt({{printf "%t %v %5t" true false true}})gt",
     R"gt(true false  true)gt",
     R"gt()gt"},
    {R"gt({{printf "%d" "x"}} {{printf "%s" 1}} {{printf "%t" 1}} {{printf "%z" 1}} {{printf "%d" 1.5}} {{printf "%f" 1}})gt",
     R"gt(%!d(string=x) %!s(int=1) %!t(int=1) %!z(int=1) %!d(float64=1.5) %!f(int=1))gt",
     R"gt()gt"},
    {R"gt({{printf "%d %d" 1}} {{printf "%d" 1 2 "x"}} {{printf "%"}} {{printf "%-"}} {{printf "%%"}})gt",
     R"gt(1 %!d(MISSING) 1%!(EXTRA int=2, string=x) %!(NOVERB) %!(NOVERB) %)gt",
     R"gt()gt"},
    {R"gt({{printf "%*d|%-*d|%.*f" 5 1 5 1 2 3.14159}} {{printf "%*d" "x" 1}} {{printf "%[2]d %[1]d" 1 2}} {{printf "%[3]d" 1 2}})gt",
     R"gt(    1|1    |3.14 %!(BADWIDTH)1 2 1 %!d(BADINDEX))gt",
     R"gt()gt"},
    {R"gt({{printf "%T %T %T %T %T %T %T" 1 1.5 "s" true nil .l .m}})gt",
     R"gt(int float64 string bool <nil> []interface {} map[string]interface {})gt",
     R"gt()gt"},
    {R"gt({{printf "%v %+v %#v" .m .m .m}})gt",
     R"gt(map[a:map[b:2] c:1] map[a:map[b:2] c:1] map[string]interface {}{"a":map[string]interface {}{"b":2}, "c":1})gt",
     R"gt()gt"},
    {R"gt({{printf "%v %d %s %x" .l .l .l .l}})gt",
     R"gt([1 a <nil>] [1 %!d(string=a) <nil>] [%!s(int=1) a <nil>] [1 61 <nil>])gt",
     R"gt()gt"},
    {R"gt({{printf "%6.2f|%-8v|%08.3f|%+.1e|%+v" 3.14159 "ab" -3.14159 12345.678 5}})gt",
     R"gt(  3.14|ab      |-003.142|+1.2e+04|5)gt",
     R"gt()gt"},
    {R"gt({{printf "%q %+q %#q %#q" "é\x01" "é" "a`b" "ab"}})gt",
     R"gt("é\x01" "\u00e9" "a`b" `ab`)gt",
     R"gt()gt"},
    {R"gt({{printf "%c %c %q" 0x1F600 -1 0x1F600}})gt",
     R"gt(😀 � '😀')gt",
     R"gt()gt"},
    {R"gt({{printf "%v" .zz}} {{printf "%d" .zz}} {{printf "%s" nil}})gt",
     R"gt(<nil> %!d(<nil>) %!s(<nil>))gt",
     R"gt()gt"},
    {R"gt({{printf "%5.1s|%.0d|%.0d|%3c|%-4q|" "abc" 0 7 65 65}})gt",
     R"gt(    a||7|  A|'A' |)gt",
     R"gt()gt"},
    {R"gt({{printf "%g %g %g %g %g" 100000.0 1000000.0 0.0001 0.00001 0.0}})gt",
     R"gt(100000 1e+06 0.0001 1e-05 0)gt",
     R"gt()gt"},
    {R"gt({{printf "%.3e %.0f %.0e %.10g %#g %#.3g %x" 0.00012345 2.5 15.0 1.0 1.0 2.0 1.5}})gt",
     R"gt(1.234e-04 2 2e+01 1 1.00000 2.00 0x1.8p+00)gt",
     R"gt()gt"},
    {R"gt({{printf "%x %X %o %b" -255 -255 -8 -5}})gt",
     R"gt(-ff -FF -10 -101)gt",
     R"gt()gt"},
    {R"gt({{printf "%08d|%-08d|%+08d|% 08d|%.3d|%8.3d" -42 42 42 42 5 5}})gt",
     R"gt(-0000042|42      |+0000042| 0000042|005|     005)gt",
     R"gt()gt"},
    {R"gt({{printf "%5s|%-5s|%.1s|%q" "é" "é" "éa" "é\u200b"}})gt",
     R"gt(    é|é    |é|"é\u200b")gt",
     R"gt()gt"},
};
// clang-format on

// clang-format off
const Case kExecErrorsCases[] = {
    {R"gt({{slice .s .i}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <slice .s .i>: error calling slice: cannot index slice/array with type interface {})gt"},
    {R"gt({{slice .s (.i)}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <slice .s (.i)>: error calling slice: index out of range: 42)gt"},
    {R"gt({{printf .m}})gt",
     R"gt()gt",
     R"gt(template: t:1:9: executing "t" at <.m>: wrong type for value; expected string; got map[string]interface {})gt"},
    {R"gt({{eq .l .m}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <eq .l .m>: error calling eq: non-comparable types [%!s(int=1) a <nil>]: []interface {}, map[string]interface {}: map[a:map[b:2] c:1])gt"},
    {R"gt({{.s.x}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.s.x>: can't evaluate field x in type interface {})gt"},
    {R"gt({{.i.x}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.i.x>: can't evaluate field x in type interface {})gt"},
    {R"gt({{.l.x}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.l.x>: can't evaluate field x in type interface {})gt"},
    {R"gt({{.m.a.b.c}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.m.a.b.c>: can't evaluate field c in type interface {})gt"},
    {R"gt({{.n.x}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.n.x>: nil pointer evaluating interface {}.x)gt"},
    {R"gt({{range .l}}{{.x}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:14: executing "t" at <.x>: can't evaluate field x in type interface {})gt"},
    {R"gt({{.s 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <.s>: s is not a method but has arguments)gt"},
    {R"gt({{.m.c 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.m.c>: c is not a method but has arguments)gt"},
    {R"gt({{1 | .s}})gt",
     R"gt()gt",
     R"gt(template: t:1:6: executing "t" at <.s>: s is not a method but has arguments)gt"},
    {R"gt({{"x" 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <"x">: can't give argument to non-function "x")gt"},
    {R"gt({{nil}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <nil>: nil is not a command)gt"},
    {R"gt({{(1).x}})gt",
     R"gt()gt",
     R"gt(template: t:1:3: executing "t" at <1>: can't evaluate field x in type int)gt"},
    {R"gt({{(printf "x").Y}})gt",
     R"gt()gt",
     R"gt(template: t:1:10: executing "t" at <"x">: can't evaluate field Y in type string)gt"},
    {R"gt({{template "nope"}})gt",
     R"gt()gt",
     R"gt(template: t:1:11: executing "t" at <{{template "nope"}}>: template "nope" not defined)gt"},
    {R"gt({{len 1.5}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <len 1.5>: error calling len: len of type float64)gt"},
    {R"gt({{len .n}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <len .n>: error calling len: len of nil pointer)gt"},
    {R"gt({{len .zz}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <len .zz>: error calling len: reflect: call of reflect.Value.Type on zero Value)gt"},
    {R"gt({{index .l "a"}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <index .l "a">: error calling index: cannot index slice/array with type string)gt"},
    {R"gt({{index .m 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <index .m 1>: error calling index: value has type int; should be string)gt"},
    {R"gt({{index .n 0}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <index .n 0>: error calling index: index of untyped nil)gt"},
    {R"gt({{slice .s 2 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <slice .s 2 1>: error calling slice: invalid slice index: 2 > 1)gt"},
    {R"gt({{slice .i}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <slice .i>: error calling slice: can't slice item of type int)gt"},
    {R"gt({{eq 1 "a"}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <eq 1 "a">: error calling eq: incompatible types for comparison)gt"},
    {R"gt({{eq .l .l}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <eq .l .l>: error calling eq: non-comparable type [%!s(int=1) a <nil>]: []interface {})gt"},
    {R"gt({{lt 1 1.5}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <lt 1 1.5>: error calling lt: incompatible types for comparison)gt"},
    {R"gt({{lt .b .b}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <lt .b .b>: error calling lt: invalid type for comparison)gt"},
    {R"gt({{eq 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <eq 1>: error calling eq: missing argument for comparison)gt"},
    {R"gt({{eq}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <eq>: wrong number of args for eq: want at least 1 got 0)gt"},
    {R"gt({{.X | not 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:7: executing "t" at <not>: wrong number of args for not: want 1 got 2)gt"},
    {R"gt({{printf}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <printf>: wrong number of args for printf: want at least 1 got 0)gt"},
    {R"gt({{printf .n}})gt",
     R"gt()gt",
     R"gt(template: t:1:9: executing "t" at <.n>: wrong type for value; expected string; got interface {})gt"},
    {R"gt({{printf .zz}})gt",
     R"gt()gt",
     R"gt(template: t:1:9: executing "t" at <.zz>: invalid value; expected string)gt"},
    {R"gt({{printf 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:9: executing "t" at <1>: expected string; found 1)gt"},
    {R"gt({{printf nil}})gt",
     R"gt()gt",
     R"gt(template: t:1:9: executing "t" at <nil>: cannot assign nil to string)gt"},
    {R"gt({{call .s}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <call .s>: error calling call: non-function of type string)gt"},
    {R"gt({{call nil}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <call nil>: error calling call: call of nil)gt"},
    {R"gt({{range .s}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:8: executing "t" at <.s>: range can't iterate over str)gt"},
    {R"gt({{9223372036854775808}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <9223372036854775808>: 9223372036854775808 overflows int)gt"},
    {R"gt({{printf "%d" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" | eq 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:54: executing "t" at <eq 1>: error calling eq: incompatible types for comparison)gt"},
    {R"gt({{define "a"}}

{{.x.y}}{{end}}{{template "a" .}})gt",
     R"gt(

<no value>)gt",
     R"gt()gt"},
    {R"gt({{$x = 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:7: executing "t" at <1>: undefined variable: $x)gt"},
    {R"gt(a
b
  {{ if .s }}
 {{ .s.X }}{{ end }})gt",
     R"gt()gt",
     R"gt(template: t:4:6: executing "t" at <.s.X>: can't evaluate field X in type interface {})gt"},
};
// clang-format on

// clang-format off
const Case kParseErrorsCases[] = {
    {R"gt({{/* unclosed)gt",
     R"gt()gt",
     R"gt(template: t:1: unclosed comment)gt"},
    {R"gt({{/* c */ }})gt",
     R"gt()gt",
     R"gt(template: t:1: comment ends before closing delimiter)gt"},
    {R"gt({{ /* c */ }})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected "/" in command)gt"},
    {R"gt({{)gt",
     R"gt()gt",
     R"gt(template: t:1: unclosed action)gt"},
    {R"gt({{.)gt",
     R"gt()gt",
     R"gt(template: t:1: illegal number syntax: ".")gt"},
    {R"gt({{1})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected "}" in operand)gt"},
    {R"gt({{(1}})gt",
     R"gt()gt",
     R"gt(template: t:1: unclosed left paren)gt"},
    {R"gt({{1)}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected ")" in command)gt"},
    {R"gt({{"abc}})gt",
     R"gt()gt",
     R"gt(template: t:1: unterminated quoted string)gt"},
    {R"gt({{'a}})gt",
     R"gt()gt",
     R"gt(template: t:1: unterminated character constant)gt"},
    {R"gt({{`abc}})gt",
     R"gt()gt",
     R"gt(template: t:1: unterminated raw quoted string)gt"},
    {R"gt({{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected {{end}})gt"},
    {R"gt({{else}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected {{else}})gt"},
    {R"gt({{if 1}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected EOF)gt"},
    {R"gt({{if 1}}{{else}}{{else}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: expected end; found {{else}})gt"},
    {R"gt({{if 1}}a{{else}}b{{end}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected {{end}})gt"},
    {R"gt({{range}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: missing value for range)gt"},
    {R"gt({{foo}})gt",
     R"gt()gt",
     R"gt(template: t:1: function "foo" not defined)gt"},
    {R"gt({{$x}})gt",
     R"gt()gt",
     R"gt(template: t:1: undefined variable "$x")gt"},
    {R"gt({{.A.B | printf "%s" |}})gt",
     R"gt(%!s(<nil>))gt",
     R"gt()gt"},
    {R"gt({{1 | 2}})gt",
     R"gt()gt",
     R"gt(template: t:1: non executable command in pipeline stage 2)gt"},
    {R"gt({{3a}})gt",
     R"gt()gt",
     R"gt(template: t:1: bad number syntax: "3a")gt"},
    {R"gt({{0x}})gt",
     R"gt()gt",
     R"gt(template: t:1: illegal number syntax: "0x")gt"},
    {R"gt({{1e}})gt",
     R"gt()gt",
     R"gt(template: t:1: illegal number syntax: "1e")gt"},
    {R"gt({{1__0}})gt",
     R"gt()gt",
     R"gt(template: t:1: illegal number syntax: "1__0")gt"},
    {R"gt({{.a!b}})gt",
     R"gt()gt",
     R"gt(template: t:1: bad character U+0021 '!')gt"},
    {R"gt({{"\z"}})gt",
     R"gt()gt",
     R"gt(template: t:1: invalid syntax)gt"},
    {R"gt({{'ab'}})gt",
     R"gt()gt",
     R"gt(template: t:1: malformed character constant: 'ab')gt"},
    {R"gt({{99999999999999999999}})gt",
     R"gt()gt",
     R"gt(template: t:1: integer overflow: "99999999999999999999")gt"},
    {R"gt(line1
line2 {{.x
}})gt",
     R"gt(line1
line2 <no value>)gt",
     R"gt()gt"},
    {R"gt(a
{{if}})gt",
     R"gt()gt",
     R"gt(template: t:2: missing value for if)gt"},
    {R"gt(a

{{end}})gt",
     R"gt()gt",
     R"gt(template: t:3: unexpected {{end}})gt"},
    {R"gt(a
{{ ( 1 
}})gt",
     R"gt()gt",
     R"gt(template: t:3: unclosed left paren in action started at t:2)gt"},
    {R"gt({{define "x"}}X{{end}}{{define "x"}}Y{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: template: multiple definition of template "x")gt"},
    {R"gt({{define x}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected "x" in define clause)gt"},
    {R"gt({{template x}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected "x" in template clause)gt"},
    {R"gt({{break}})gt",
     R"gt()gt",
     R"gt(template: t:1: {{break}} outside {{range}})gt"},
    {R"gt({{range .l}}{{.}}{{break 1}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected "1" in {{break}})gt"},
    {R"gt({{range $i, $e, $f := .l}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: too many declarations in range)gt"},
    {R"gt({{range $i, 1 := .l}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: range can only initialize variables)gt"},
    {R"gt({{with $x, $y := 1}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: too many declarations in with)gt"},
    {R"gt({{range .l}}{{$x := .}}{{end}}{{$x}})gt",
     R"gt()gt",
     R"gt(template: t:1: undefined variable "$x")gt"},
    {R"gt({{with $y := 2}}{{$y}}{{end}}{{$y}})gt",
     R"gt()gt",
     R"gt(template: t:1: undefined variable "$y")gt"},
    {R"gt({{$x := 1 2}})gt",
     R"gt()gt",
     R"gt(template: t:1:8: executing "t" at <1>: can't give argument to non-function 1)gt"},
    {R"gt({{nil.x}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected . after term "nil")gt"},
    {R"gt({{true.x}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected . after term "true")gt"},
    {R"gt({{.i-}})gt",
     R"gt()gt",
     R"gt(template: t:1: bad character U+002D '-')gt"},
    {R"gt({{if}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1: missing value for if)gt"},
    {R"gt({{define "sub"}}

{{ if }}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:3: missing value for if)gt"},
    {R"gt({{.Namespace}}{{else}})gt",
     R"gt()gt",
     R"gt(template: t:1: unexpected {{else}})gt"},
    {R"gt(a
{{ `x
y)gt",
     R"gt()gt",
     R"gt(template: t:2: unterminated raw quoted string)gt"},
};
// clang-format on

// clang-format off
const Case kRecordCases[] = {
    {R"gt({{.ImageRegistry}}/app:{{.Namespace}})gt",
     R"gt(reg.example/app:ns1)gt",
     R"gt()gt"},
    {R"gt({{.ImageRegistry}}/app:{{.Namespace}} {{.Foo}})gt",
     R"gt()gt",
     R"gt(template: t:1:40: executing "t" at <.Foo>: can't evaluate field Foo in type main.renderData)gt"},
    {R"gt({{.ImageRegistry.X}})gt",
     R"gt()gt",
     R"gt(template: t:1:16: executing "t" at <.ImageRegistry.X>: can't evaluate field X in type string)gt"},
    {R"gt({{.}})gt",
     R"gt({reg.example ns1})gt",
     R"gt()gt"},
    {R"gt({{printf "%v|%+v|%#v" . . .}})gt",
     R"gt({reg.example ns1}|{ImageRegistry:reg.example Namespace:ns1}|main.renderData{ImageRegistry:"reg.example", Namespace:"ns1"})gt",
     R"gt()gt"},
    {R"gt({{with .Namespace}}{{.}}{{end}} {{$.ImageRegistry}} {{.Namespace | len}})gt",
     R"gt(ns1 reg.example 3)gt",
     R"gt()gt"},
    {R"gt({{range .}}{{end}})gt",
     R"gt()gt",
     R"gt(template: t:1:8: executing "t" at <.>: range can't iterate over {reg.example ns1})gt"},
    {R"gt({{if eq . .}}eq{{end}})gt",
     R"gt(eq)gt",
     R"gt()gt"},
    {R"gt({{len .}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <len .>: error calling len: len of type main.renderData)gt"},
    {R"gt({{index . "x"}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <index . "x">: error calling index: can't index item of type main.renderData)gt"},
    {R"gt({{.Namespace 1}})gt",
     R"gt()gt",
     R"gt(template: t:1:2: executing "t" at <.Namespace>: Namespace has arguments but cannot be invoked as function)gt"},
    {R"gt({{.Foo.Bar}})gt",
     R"gt()gt",
     R"gt(template: t:1:6: executing "t" at <.Foo.Bar>: can't evaluate field Foo in type main.renderData)gt"},
    {R"gt({{$x := .}}{{$x.Nope}})gt",
     R"gt()gt",
     R"gt(template: t:1:15: executing "t" at <$x.Nope>: can't evaluate field Nope in type main.renderData)gt"},
    {R"gt({{ (.Namespace).Foo }})gt",
     R"gt()gt",
     R"gt(template: t:1:4: executing "t" at <.Namespace>: can't evaluate field Foo in type string)gt"},
    {R"gt(apiVersion: apps/v1
kind: Deployment
metadata:
  name: app
  namespace: {{ .Namespace }}
spec:
  template:
    spec:
      containers:
      - name: app
        image: {{ printf "%s/app:%s" .ImageRegistry "1.2.3" }}
{{- if eq .Namespace "ns1" }}
        env:
        - name: X
          value: "1"
{{- end }}
{{- if ne .Namespace "ns1" }}
        nope: true
{{- end }}
)gt",
     R"gt(apiVersion: apps/v1
kind: Deployment
metadata:
  name: app
  namespace: ns1
spec:
  template:
    spec:
      containers:
      - name: app
        image: reg.example/app:1.2.3
        env:
        - name: X
          value: "1"
)gt",
     R"gt()gt"},
    {R"gt({{- $images := "api worker" }}
{{- $tags := (slice "v1v2" 0 2) }}
image: {{ printf "%s/%s:%s" .ImageRegistry "api" $tags }}
---
kind: ConfigMap
data:
  ns: {{ .Namespace | printf "%q" }}
{{- range $i, $c := (slice .Namespace 0 2) }}
  k{{ $i }}: {{ printf "%c" $c }}
{{- end }}
)gt",
     R"gt()gt",
     R"gt(template: t:8:40: executing "t" at <2>: range can't iterate over ns)gt"},
    {R"gt({{- $registries := (printf "%s %s" .ImageRegistry "mirror.example") -}}
{{- range $i, $r := (slice (printf "%s,%s" .ImageRegistry "b") 0 3) }}
- {{ $i }}{{ end }})gt",
     R"gt()gt",
     R"gt(template: t:2:65: executing "t" at <3>: range can't iterate over reg)gt"},
    {R"gt(a
b
  {{ .Foo }}
)gt",
     R"gt()gt",
     R"gt(template: t:3:5: executing "t" at <.Foo>: can't evaluate field Foo in type main.renderData)gt"},
    {R"gt(a
b
  {{ .Namespace | printf "%d" }}
)gt",
     R"gt(a
b
  %!d(string=ns1)
)gt",
     R"gt()gt"},
};
// clang-format on

TEST(Template, SyntaxTrimAndLiterals) {
  // A dash trims white space only when a space separates it from what follows: `a {{- 1 -}} b`
  // gives "a1b", but in `a {{-1}} b` the dash is a sign and the result is "a -1 b". Null and
  // missing values print as `<no value>` on their own, yet a null inside a printed list is
  // `<nil>`. Character constants are integers, so `'\n'` prints 10. In `.s | len | printf "%03d"`
  // the length 3 arrives as the last argument and gives "003".
  for (const Case& c : kSyntaxCases) Check(c, Fixture());
}

// Maps are walked in key order, "a" before "c", and the expected texts rely on it. An empty list
// and a missing key both lead to the `else` of a range. A template whose body is only white space
// may be defined again, which is why the row with two definitions of "x" gives "Y".
TEST(Template, ControlStructures) {
  // Rows that look for "a" in the mixed list first pass the element through `printf "%v"`, because
  // `eq` fails on the integer 1 against a string. In the row with `break` before ";" the output is
  // "1;a": the loop leaves after printing "a", so neither its semicolon nor the third element
  // follows. The recursive "r" prints "abc", "bc" and "c", and stops when the remaining text is
  // empty and so false.
  for (const Case& c : kControlCases) Check(c, Fixture());
}

// `:=` declares a variable that lasts until the enclosing block ends, while `=` changes the
// existing one. So `$x` printed before, inside and after an `if` that redeclares it gives "121",
// but an assignment inside a range is still seen after it. In a called template `$` is the
// argument of that call, not the data of the caller.
TEST(Template, VariableScoping) {
  // With one variable a range hands out the values, not the keys. In `{{range $x :=
  // .m}}{{$x.b}}{{end}}` the first value is a map that has "b", the second is the number 1, and
  // the row fails there. The reported column, 22, counts from zero and points at `.b`: 18
  // characters of range action, two braces and `$x` come before it.
  for (const Case& c : kVariablesCases) Check(c, Fixture());
}

// `and` and `or` return one of their operands, not a boolean: `and 1 .s` is "str" and `or 0 ""` is
// the empty text. They also stop at the operand that decides, so `and 0 (index .l 9)` gives 0
// although the list has only three elements.
TEST(Template, BuiltinFunctions) {
  // A piped value becomes the last argument, so `1 | and 2` means `and 2 1` and gives 1. Text is
  // measured and indexed in bytes: `len "é"` is 2 and `index .s 0` is 115, the code of "s".
  // `print` puts a space between two operands only when neither is text, hence "1 2" but "1a2",
  // while `println` separates them all.
  for (const Case& c : kFunctionsCases) Check(c, Fixture());
}

// A verb that does not suit its argument is no error: the complaint is written into the output, as
// in `%!d(string=x)`, `%!d(MISSING)` or `%!(EXTRA int=2, string=x)`. That is why every row of this
// table has an empty error text.
TEST(Template, PrintfVerbs) {
  // The sign counts in the width, so `%08d` of -42 is "-0000042", eight characters. Width and
  // precision count characters, not bytes: `%5s` of "é" adds four spaces. A star takes its number
  // from the arguments, so `%.*U` with 6 and 65 gives U+000041. Halves round to even, as `%.0f` of
  // 2.5 shows with 2, and `%.0d` of zero prints nothing.
  for (const Case& c : kPrintfCases) Check(c, Fixture());
}

TEST(Template, ExecutionErrors) {
  // A null and an absent value have different messages: `printf .n` has the "wrong type for
  // value", `printf .zz` an "invalid value". Parentheses matter too: `slice .s .i` is refused for
  // the type of its index, while `slice .s (.i)` gets as far as the range check and reports 42.
  // The row that defines "a" succeeds, since a field of a missing key is again `<no value>`.
  for (const Case& c : kExecErrorsCases) Check(c, Fixture());
}

// Not every row fails. A bar with nothing after it is accepted, and so is a line break inside an
// action. `{{$x := 1 2}}` parses and fails only when run, which its column and "executing" show.
TEST(Template, ParseErrors) {
  for (const Case& c : kParseErrorsCases) Check(c, Fixture());
}

// With a record a misspelled field stops the rendering, so a manifest cannot come out with `<no
// value>` in the place of an image or a namespace.
TEST(Template, ManifestsWithRenderRecord) {
  // In the row that ends in `{{.Foo}}` the column is 40: 18 characters for the first action, 5 for
  // "/app:", 14 for the second action, one space and two braces. In the Deployment row `{{-`
  // removes the line break before each condition, so the block that is skipped leaves no blank
  // line. Slicing text gives text, which a range refuses, as the message "range can't iterate over
  // ns" shows.
  for (const Case& c : kRecordCases) Check(c, Record());
}

// Constructs of later Go releases than the reference table was taken from:
// range over an integer, {{else with}}, and index's own range message.
TEST(Template, NewerGoConstructs) {
  // A range over the integer n runs from 0 to n-1, so `range 3` prints "012", and zero takes the
  // `else` branch. There is only the number to hand out, so two variables are an error. `else
  // with` is tried when the value before it is empty, and sets the dot to its own value. Index 3
  // is the first one outside the three elements of the list.
  const Case cases[] = {
      {"{{range 3}}{{.}}{{end}}|{{range $i := 2}}{{$i}}{{end}}|{{range 0}}x{{else}}none{{end}}",
       "012|01|none", ""},
      {"{{with .e}}x{{else with .s}}{{.}}{{else}}z{{end}}", "str", ""},
      {"{{with 0}}a{{else with .zz}}b{{else}}c{{end}}", "c", ""},
      {"{{range $i, $v := 3}}{{end}}", "",
       R"(template: t:1:18: executing "t" at <3>: can't use 3 to iterate over more than one variable)"},
      {"{{index .l 3}}", "",
       R"(template: t:1:2: executing "t" at <index .l 3>: error calling index: index out of range: 3)"},
  };
  // The rows use `.e`, `.s`, `.zz` and `.l`, so they need the data of Fixture.
  for (const Case& c : cases) Check(c, Fixture());
}

// Template "a" does nothing but call itself, so only the depth limit can end it. The error must
// come back as a value, not as a crash of the process. It names "a", the template that was
// running, and column 25 is where the called name starts: 14 characters of `define` action and 11
// of `{{template ` come before it.
TEST(Template, RecursionEndsInError) {
  auto t = Template::Parse("t", R"({{define "a"}}{{template "a" .}}{{end}}{{template "a"}})");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Value());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), R"(template: t:1:25: executing "a" at <{{template "a" .}}>: )"
                                   "exceeded maximum template depth (100000)");
}

// Builds two texts that are well formed except for their depth of 5000, five times the limit:
// nested blocks and nested parentheses. Both must be refused by Parse, with the same message, so
// the depth is bounded before anything is executed.
TEST(Template, DeepNestingIsRefused) {
  std::string ifs;
  std::string parens = "{{";
  for (int i = 0; i < 5000; ++i) {
    ifs += "{{if 1}}";
    parens += "(";
  }
  // The innermost parentheses get an operand, so that the depth is the only thing wrong with the
  // text.
  parens += "1";
  for (int i = 0; i < 5000; ++i) {
    ifs += "{{end}}";
    parens += ")";
  }
  parens += "}}";
  for (const std::string& text : {ifs, parens}) {
    auto t = Template::Parse("t", text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "template: t:1: nesting depth exceeds 1000");
  }
}

// A {{template}} call that ends a called template replaces that template's
// frame: what it prints, the variables it sees and the errors it reports
// stay as in Go.
TEST(Template, TailCallsBehaveAsCalls) {
  // In the first row "a" prints its letter and hands over to "b", and the root template must still
  // go on with "y" afterwards: "xab1y". In the second the argument `$x`, 5, belongs to the frame
  // that is being replaced, so it has to be evaluated before that frame goes, while the `$x` of
  // the root keeps its 1: "51". The third checks that `$` is the argument of the new call, 2, and
  // not the 1 passed to "a".
  const Case cases[] = {
      {R"(x{{template "a" 0}}y{{define "a"}}a{{if .}}{{end}}{{template "b" 1}}{{end}})"
       R"({{define "b"}}b{{.}}{{end}})",
       "xab1y", ""},
      {R"({{define "a"}}{{$x := 5}}{{template "b" $x}}{{end}}{{define "b"}}{{.}}{{end}})"
       R"({{$x := 1}}{{template "a"}}{{$x}})",
       "51", ""},
      {R"({{define "a"}}{{template "b" 2}}{{end}}{{define "b"}}{{$}}{{.}}{{end}}{{template "a" 1}})",
       "22", ""},
      {R"({{define "a"}}<{{template "b" .}}{{end}}{{define "b"}}>{{end}}{{template "a"}}{{template "a"}}!)",
       "<><>!", ""},
      {R"({{define "a"}}{{template "b" $x := 3}}{{end}}{{define "b"}}{{.}}{{end}}{{template "a"}})",
       "3", ""},
      {R"({{define "a"}}{{template "b" 1}}{{end}}{{define "b"}}{{.Foo}}{{end}}{{template "a" 1}})",
       "", R"(template: t:1:55: executing "b" at <.Foo>: can't evaluate field Foo in type int)"},
      {R"({{define "a"}}{{.}}{{template "a" (slice . 1)}}{{end}}{{template "a" "abc"}})", "",
       R"(template: t:1:35: executing "a" at <slice . 1>: error calling slice: index out of range: 1)"},
      {R"({{define "a"}}{{template "c" .}}{{end}}{{template "a"}})", "",
       R"(template: t:1:25: executing "a" at <{{template "c" .}}>: template "c" not defined)"},
      {R"({{define "a"}}{{template "b" .}}{{end}}{{define "b"}}{{template "a" .}}{{end}})"
       R"({{template "a" .}})",
       "",
       R"(template: t:1:64: executing "b" at <{{template "a" .}}>: exceeded maximum template )"
       "depth (100000)"},
  };
  // The failing rows check that errors name the template then running, "b" and not the "a" that
  // called it. In the row that slices "abc", the calls get "abc", "bc", "c" and the empty text,
  // and slicing the last one from 1 is out of range. When two templates call each other, their
  // calls count towards one depth.
  for (const Case& c : cases) Check(c, Fixture());
}

// Runs `text` with `limits`; the output, or the error text.
std::string RunLimited(std::string_view text, const Limits& limits, const Value& data = Value()) {
  // The limits go to both stages, and the prefix of the result tells which of them refused: in the
  // tests below the node limit ends in "parse error: ", the limits on output, function text, stack
  // and steps in "error: ". Output made before an execution error is not returned.
  auto t = Template::Parse("t", text, limits);
  if (!t) return "parse error: " + t.error().Message();
  auto out = t->Execute(data, limits);
  if (!out) return "error: " + out.error().Message();
  return *out;
}

TEST(Limits, NodesAtTheEdge) {
  // The root list, the text, the action, its pipeline, command and dot.
  Limits limits;
  // Exactly the number of nodes in the text, so this run must pass. The bound is inclusive, and
  // one less is refused while parsing, before any data is looked at.
  limits.max_nodes = 6;
  EXPECT_EQ(RunLimited("a{{.}}", limits, Value::Int(1)), "a1");
  limits.max_nodes = 5;
  EXPECT_EQ(RunLimited("a{{.}}", limits, Value::Int(1)),
            "parse error: template: t:1: the template exceeds the limit of 5 nodes");
}

TEST(Limits, OutputAtTheEdge) {
  Limits limits;
  // Each of the three rounds writes "ab" and a digit, nine bytes in all, which just fits. A single
  // value of nine bytes fits as well.
  limits.max_output = 9;
  EXPECT_EQ(RunLimited("{{range 3}}ab{{.}}{{end}}", limits), "ab0ab1ab2");
  EXPECT_EQ(RunLimited("{{.}}", limits, Value::String("123456789")), "123456789");
  // Now the ninth byte is one too many, whether it comes as the last digit of the loop or within
  // one long value. The list used further down prints as `[1234 5678]`, eleven bytes with brackets
  // and space. This error carries no template position, unlike those raised at a node.
  limits.max_output = 8;
  EXPECT_EQ(RunLimited("{{range 3}}ab{{.}}{{end}}", limits),
            "error: template output exceeds the limit of 8 bytes");
  EXPECT_EQ(RunLimited("{{.}}", limits, Value::String("123456789")),
            "error: template output exceeds the limit of 8 bytes");
  // Printed values other than text count alike.
  EXPECT_EQ(RunLimited("{{.}}", limits, Value::MakeList({Value::Int(1234), Value::Int(5678)})),
            "error: template output exceeds the limit of 8 bytes");
}

TEST(Limits, OutputNeverGrowsPastTheLimit) {
  Limits limits;
  // Without a bound the two loops would write ten million bytes. The limit is given to the
  // execution alone, since the template is parsed without it.
  limits.max_output = 1000;
  auto t = Template::Parse("t", "{{range 1000}}{{range 1000}}0123456789{{end}}{{end}}");
  ASSERT_TRUE(t.has_value());
  // Text that is already in the string is kept and does not count towards the limit: the execution
  // may add its full 1000 bytes after these five.
  std::string out = "kept:";
  auto r = t->ExecuteTo(Value(), out, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "template output exceeds the limit of 1000 bytes");
  EXPECT_EQ(out.size(), 5u + 1000u);  // what was there, then the whole tens that fit
}

TEST(Limits, FunctionTextAtTheEdge) {
  Limits limits;
  // `printf` makes exactly ten bytes here, and the number that `len` returns is not charged, or
  // the first run would fail. In the second, `print` makes five bytes and `println` four and a
  // line break, together ten. The lengths print as "55".
  limits.max_function_bytes = 10;
  EXPECT_EQ(RunLimited(R"({{printf "%s" "0123456789" | len}})", limits), "10");
  EXPECT_EQ(
      RunLimited(R"({{$a := print "01234"}}{{$b := println "0123"}}{{len $a}}{{len $b}})", limits),
      "55");
  // One byte less refuses the ten bytes of the single `printf`. With two calls it is the second
  // that fails, as the first five bytes still fit: the error points at `println`, column 31.
  limits.max_function_bytes = 9;
  EXPECT_EQ(RunLimited(R"({{printf "%s" "0123456789" | len}})", limits),
            R"(error: template: t:1:2: executing "t" at <printf "%s" "0123456789">: error calling )"
            "printf: the text made by functions exceeds the limit of 9 bytes");
  // Counted over the whole execution, though nothing is written.
  EXPECT_EQ(RunLimited(R"({{$a := print "01234"}}{{$b := println "0123"}})", limits),
            R"(error: template: t:1:31: executing "t" at <println "0123">: error calling )"
            "println: the text made by functions exceeds the limit of 9 bytes");
}

TEST(Limits, FunctionTextStopsEarly) {
  Limits limits;
  // The doubling text makes 32, 64, 128, 256 and 512 bytes, 992 together, so the sixth of its
  // forty rounds goes over the limit. In the last two rows the inner `printf` makes 900 bytes,
  // which fit. Then `%x` needs 1800 more and `%q` 902, which is too much only because both calls
  // are added up.
  limits.max_function_bytes = 1000;
  const char* texts[] = {
      // Doubling in a variable: 16 bytes times 2^40, never written.
      R"({{$s := "0123456789abcdef"}}{{range 40}}{{$s = printf "%s%s" $s $s}}{{end}})",
      // A million bytes of padding, then a hundred thousand more.
      R"({{printf "%1000000d" 1}})",
      R"({{printf "%s%1000000s%1000000s" "" "" ""}})",
      R"({{print 1 (printf "%999999d" 2)}})",
      R"({{printf "%x" (printf "%900s" "")}})",
      R"({{printf "%q" (printf "%900s" "")}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Only the end of the message is compared, because the position and the node before it differ
    // from text to text. The second run, which supplies the text for the report, happens only on a
    // failure.
    EXPECT_TRUE(RunLimited(text, limits)
                    .ends_with("the text made by functions exceeds the limit of 1000 bytes"))
        << RunLimited(text, limits);
  }
  // The escaping functions: their text grows up to six times.
  for (const char* fn : {"html", "js", "urlquery"}) {
    SCOPED_TRACE(fn);
    // The inner `printf` makes 599 spaces and "<", 600 bytes that fit. Each of the functions
    // returns at least as many again, for instance 603 from `html` with its `&lt;`, and the sum
    // passes 1000.
    std::string text = std::string("{{") + fn + R"( (printf "%600s" "<") }})";
    EXPECT_TRUE(RunLimited(text, limits)
                    .ends_with("the text made by functions exceeds the limit of 1000 bytes"))
        << RunLimited(text, limits);
  }
}

// Templates that call themselves (or each other) last hold no stack: they
// run to Go's depth limit however small the stack bound.
TEST(Limits, TailCallsHoldNoStack) {
  Limits limits;
  // 65536 bytes for 100000 levels is less than one byte a level. The run can therefore reach the
  // depth error only if a last call gives its frame back. If it kept one, the stack error would
  // come first.
  limits.max_stack = 64 * 1024;
  EXPECT_EQ(RunLimited(R"({{define "a"}}{{template "a" .}}{{end}}{{template "a" .}})", limits),
            R"(error: template: t:1:25: executing "a" at <{{template "a" .}}>: exceeded maximum )"
            "template depth (100000)");
}

TEST(Limits, NestedCallsStopAtTheStackBound) {
  Limits limits;
  // The 262144 bytes named in the message. At fewer than three bytes for each of the 100000
  // allowed levels, the stack bound is met long before the depth limit, so the two errors cannot
  // be confused. In the second text a single space after the call is enough to make it not the
  // last thing in its template.
  limits.max_stack = 256 * 1024;
  // Calls inside control structures, or followed by more of the template.
  const char* texts[] = {
      R"({{define "a"}}{{if 1}}{{template "a" .}}{{end}}{{end}}{{template "a" .}})",
      R"({{define "a"}}{{template "a" .}} {{end}}{{template "a" .}})",
      R"({{define "a"}}{{range 1}}{{template "a" .}}{{end}}{{end}}{{template "a" .}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The position and the node at the front depend on the text, so only the end is compared.
    EXPECT_TRUE(RunLimited(text, limits)
                    .ends_with(": templates nest too deeply: their calls hold more than the limit "
                               "of 262144 bytes of "
                               "stack"))
        << RunLimited(text, limits);
  }
  // Variables count with the stack: this body holds 500 at every level.
  std::string vars = R"({{define "a"}})";
  for (int i = 0; i < 500; ++i) vars += "{{$v" + std::to_string(i) + " := 1}}";
  // `{{$v0}}` after the call keeps it from being a last call. Otherwise the frame would be
  // replaced and its variables dropped with it, and the run would end at the depth limit instead.
  vars += R"({{template "a" .}}{{$v0}}{{end}}{{template "a" .}})";
  EXPECT_TRUE(RunLimited(vars, limits).ends_with("262144 bytes of stack"))
      << RunLimited(vars, limits);
}

TEST(Limits, LoopsStopAtTheStepBound) {
  Limits limits;
  // A hundred empty rounds stay well within this bound. The range over 10^12 has an empty body and
  // writes nothing, so neither the output limit nor the function text limit could end it, and only
  // the steps do.
  limits.max_steps = 10000;
  EXPECT_EQ(RunLimited("{{range 100}}{{end}}x", limits), "x");
  EXPECT_EQ(RunLimited("{{range 1000000000000}}{{end}}", limits),
            R"(error: template: t:1:8: executing "t" at <{{range 1000000000000}}{{end}}>: )"
            "execution exceeds the limit of 10000 steps");
  // Work inside a step counts too: long texts handed to functions, long
  // chains of fields and parentheses.
  const char* texts[] = {
      R"({{$s := printf "%100000s" ""}}{{range 100}}{{if eq $s $s}}{{end}}{{end}})",
      R"({{range 1000}}{{if ((((((((((((((((((((1))))))))))))))))))))}}{{end}}{{end}})",
  };
  // Neither text goes round often enough to pass the bound by its rounds alone: a hundred rounds
  // fit above, and a thousand are a tenth of the limit. It is the text of 100000 bytes in the
  // first and the chain of parentheses in the second that use up the steps.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(RunLimited(text, limits).ends_with("execution exceeds the limit of 10000 steps"))
        << RunLimited(text, limits);
  }
}

TEST(Template, CallInvokesFunctionValues) {
  // `call` takes the function value as its first argument and passes on only those after it:
  // "join" gets "a" and "b" and returns "ab". "fail" shows the other way out, where the function's
  // own message "boom" ends up behind "error calling call:" with the position of the action.
  Value data = Value::MakeMap({
      {"join", Value::Func([](std::span<const Value> args) -> base::Result<Value> {
         std::string s;
         for (const Value& a : args) s += a.AsString();
         return Value::String(s);
       })},
      {"fail", Value::Func([](std::span<const Value>) -> base::Result<Value> {
         return base::Fail("boom");
       })},
  });
  auto t = Template::Parse("t", R"({{call .join "a" "b"}})");
  ASSERT_TRUE(t.has_value());
  // The fallback "?" differs from the expected text, so a failed run shows up as a mismatch
  // instead of needing its own check.
  EXPECT_EQ(t->Execute(data).value_or("?"), "ab");
  auto bad = Template::Parse("t", "{{call .fail}}");
  ASSERT_TRUE(bad.has_value());
  auto out = bad->Execute(data);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            R"(template: t:1:2: executing "t" at <call .fail>: error calling call: boom)");
}

TEST(Template, ExecuteToKeepsOutputWrittenBeforeAnError) {
  // Named "extension" and not "t", to show that the name given to Parse is used twice in the
  // error: before the position, and as the template being executed.
  auto t = Template::Parse("extension", "kind: A\nname: {{.Namespace}}\n{{.Foo}}");
  ASSERT_TRUE(t.has_value());
  std::string out;
  auto r = t->ExecuteTo(Record(), out);
  ASSERT_FALSE(r.has_value());
  // The two lines before the bad action were already appended when `.Foo` failed. A caller of
  // ExecuteTo must therefore look at the result before it uses the string, which may hold only the
  // start of a manifest. Execute hands out no such partial text.
  EXPECT_EQ(out, "kind: A\nname: ns1\n");
  EXPECT_EQ(r.error().Message(), R"(template: extension:3:2: executing "extension" at <.Foo>: )"
                                 "can't evaluate field Foo in type main.renderData");
}

TEST(Template, ParsedTemplateIsSharedAcrossThreads) {
  // One parsed template and one data value are read by four threads at the same time, 200 runs
  // each. Execution must keep its variables and its output outside the template, or the runs would
  // disturb each other and give mixed texts.
  auto t = Template::Parse("t", "{{range .l}}{{.}}{{end}}{{.s}}");
  ASSERT_TRUE(t.has_value());
  const Value data = Fixture();
  // Sized before any thread starts, so the vector does not reallocate, and each thread writes only
  // its own element. No lock is needed.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) results[i] = t->Execute(data).value_or("error");
    });
  }
  // The results may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "1a<no value>str");
}

TEST(Value, FromJsonMapsKinds) {
  // Whole numbers become integers and those with a fraction floats, a difference that templates
  // notice: `lt 1 1.5` is an error. A JSON null becomes a value of kind kNil, not an absent
  // element, so the list still has five entries.
  Value v = FromJson(nlohmann::json::parse(R"({"a": [1, 2.5, "x", true, null], "b": {}})"));
  ASSERT_EQ(v.kind(), Value::Kind::kMap);
  const Value* a = v.Field("a");
  // Fatal checks here and on the size, because the lines after them follow the pointer and index
  // the list.
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->AsList().size(), 5u);
  EXPECT_EQ(a->AsList()[0].kind(), Value::Kind::kInt);
  EXPECT_EQ(a->AsList()[1].kind(), Value::Kind::kFloat);
  EXPECT_EQ(a->AsList()[2].AsString(), "x");
  EXPECT_EQ(a->AsList()[3].kind(), Value::Kind::kBool);
  EXPECT_EQ(a->AsList()[4].kind(), Value::Kind::kNil);
  // An absent key gives a null pointer, which a caller must check for. A key that is present with
  // a null value can thus be told from a missing one.
  EXPECT_EQ(v.Field("missing"), nullptr);
}

}  // namespace
}  // namespace gotmpl
