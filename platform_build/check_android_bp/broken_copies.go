// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The table of broken copies: each an edit of one module's property in the parsed Android.bp,
// printed back with Blueprint's own printer, which the checks must refuse. Made from the parsed
// file, not from its text, so that a reformatted Android.bp gets the same table.
package main

import (
	"fmt"
	"regexp"
	"strings"

	"github.com/google/blueprint/parser"
)

type brokenCopy struct {
	name    string
	edit    func(f *parser.File) error
	wantErr string // a pattern the build system's error or our assertion must match
}

// edited is Android.bp with the copy's edit applied.
func (b brokenCopy) edited(bp string) (string, error) {
	f, errs := parser.Parse("Android.bp", strings.NewReader(bp), parser.NewScope(nil))
	if len(errs) > 0 {
		return "", errs[0]
	}
	if err := b.edit(f); err != nil {
		return "", err
	}
	out, err := parser.Print(f)
	return string(out), err
}

func findModule(f *parser.File, name string) (*parser.Module, error) {
	for _, d := range f.Defs {
		if m, ok := d.(*parser.Module); ok && moduleName(m) == name {
			return m, nil
		}
	}
	return nil, fmt.Errorf("no module %q in Android.bp", name)
}

func findProperty(m *parser.Module, name string) (int, *parser.Property) {
	for i, p := range m.Properties {
		if p.Name == name {
			return i, p
		}
	}
	return -1, nil
}

// onModule is an edit of the module named `module`.
func onModule(module string, edit func(m *parser.Module) error) func(*parser.File) error {
	return func(f *parser.File) error {
		m, err := findModule(f, module)
		if err != nil {
			return err
		}
		return edit(m)
	}
}

// Edits of one module's property.
func setString(module, prop, value string) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		if _, p := findProperty(m, prop); p != nil {
			p.Value = &parser.String{Value: value}
			return nil
		}
		m.Properties = append(m.Properties, &parser.Property{Name: prop, Value: &parser.String{Value: value}})
		return nil
	})
}

func setBool(module, prop string, value bool) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		token := "false"
		if value {
			token = "true"
		}
		v := &parser.Bool{Value: value, Token: token}
		if _, p := findProperty(m, prop); p != nil {
			p.Value = v
			return nil
		}
		m.Properties = append(m.Properties, &parser.Property{Name: prop, Value: v})
		return nil
	})
}

func removeProperty(module, prop string) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		i, p := findProperty(m, prop)
		if p == nil {
			return fmt.Errorf("%s has no %s", module, prop)
		}
		m.Properties = append(m.Properties[:i], m.Properties[i+1:]...)
		return nil
	})
}

func renameProperty(module, prop, to string) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		_, p := findProperty(m, prop)
		if p == nil {
			return fmt.Errorf("%s has no %s", module, prop)
		}
		p.Name = to
		return nil
	})
}

// appendTo adds strings to a list property, making the list where there is none.
func appendTo(module, prop string, values ...string) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		_, p := findProperty(m, prop)
		if p == nil {
			p = &parser.Property{Name: prop, Value: &parser.List{}}
			m.Properties = append(m.Properties, p)
		}
		list, ok := p.Value.(*parser.List)
		if !ok {
			return fmt.Errorf("%s %s is not a list", module, prop)
		}
		for _, v := range values {
			list.Values = append(list.Values, &parser.String{Value: v})
		}
		return nil
	})
}

// replaceIn changes one string of a list property ("" removes it).
func replaceIn(module, prop, old, new string) func(*parser.File) error {
	return onModule(module, func(m *parser.Module) error {
		_, p := findProperty(m, prop)
		if p == nil {
			return fmt.Errorf("%s has no %s", module, prop)
		}
		list, ok := p.Value.(*parser.List)
		if !ok {
			return fmt.Errorf("%s %s is not a list", module, prop)
		}
		for i, v := range list.Values {
			if s, ok := v.(*parser.String); ok && s.Value == old {
				if new == "" {
					list.Values = append(list.Values[:i], list.Values[i+1:]...)
				} else {
					s.Value = new
				}
				return nil
			}
		}
		return fmt.Errorf("%s %s holds no %q", module, prop, old)
	})
}

var brokenCopies = []brokenCopy{
	{"a misspelt property", renameProperty(defaultsModule, "compile_multilib", "compile_multilb"),
		`unrecognized property "compile_multilb"`},
	{"stl dropped", removeProperty(libraryModule, "stl"),
		`link line holds the liblog and libc stubs and nothing else.*libc\+\+`},
	{"system_shared_libs dropped", removeProperty(libraryModule, "system_shared_libs"),
		`link line holds the liblog and libc stubs and nothing else.*libdl`},
	{"32-bit only again", setString(defaultsModule, "compile_multilib", "32"),
		`the library has two variants`},
	{"Thumb asked of every architecture", setString(defaultsModule, "instruction_set", "thumb"),
		`instruction_set: thumb is not a supported instruction set`},
	{"a dependency on a system-only library",
		appendTo(libraryModule, "shared_libs", "libcamera_metadata_system_only"),
		`dependency "libcamera_metadata_system_only".*missing variant`},
	{"a multi-word flag", replaceIn(defaultsModule, "cflags", "-Wshadow", "-Wshadow -Wundef"),
		"Bad flag: `-Wshadow -Wundef` is not an allowed multi-word flag"},
	{"a forbidden flag", replaceIn(defaultsModule, "cflags", "-Wshadow", "-Weverything"),
		`-Weverything is not allowed in Android.bp files`},
	// What a vendor engineer may add, each of which a real tree accepts: an extra NEEDED, headers
	// from outside, warnings no longer errors, an unoptimised build.
	{"a dependency on libcutils", appendTo(libraryModule, "shared_libs", "libcutils"),
		`link line holds the liblog and libc stubs and nothing else.*libcutils`},
	{"a dependency on libutils", appendTo(libraryModule, "shared_libs", "libutils"),
		`link line holds the liblog and libc stubs and nothing else.*libutils`},
	{"a dependency on libbase", appendTo(libraryModule, "shared_libs", "libbase"),
		`link line holds the liblog and libc stubs and nothing else.*libbase`},
	{"a header library from outside", appendTo(libraryModule, "header_libs", "libhardware_headers"),
		`only its own headers and liblog's.*hardware/libhardware/include`},
	{"-Wno-error in the library's cflags", appendTo(libraryModule, "cflags", "-Wno-error"),
		`library is compiled with warnings as errors and optimised.*warnings are not errors`},
	{"-O0 in the library's cflags", appendTo(libraryModule, "cflags", "-O0"),
		`library is compiled with warnings as errors and optimised.*-O0`},
	{"-Wno-error in the device test's cppflags", appendTo(testModule, "cppflags", "-Wno-error"),
		`device test is compiled with warnings as errors.*warnings are not errors`},
	{"a device-test source that does not exist",
		replaceIn(testModule, "srcs", "tests/robustness_test.cpp", "tests/robustnes_test.cpp"),
		`every file and folder a module names exists.*tests/robustnes_test.cpp`},
	{"the library switched off", setBool(libraryModule, "enabled", false),
		`the library is enabled \(32-bit ARM\): enabled: false`},
	{"a warning flag Android.bp lacks", replaceIn(defaultsModule, "cflags", "-Wundef", ""),
		`warning flags are CMakeLists.txt's OTP_WARNING_FLAGS`},
	{"the device test loading the library by a path",
		replaceIn(testModule, "cflags", `-DOTP_LIBRARY_PATH="`+libraryFile+`"`,
			`-DOTP_LIBRARY_PATH="/vendor/lib/`+libraryFile+`"`),
		`loads the library by its bare file name.*/vendor/lib/`},
	{"the device test out of device-tests", removeProperty(testModule, "test_suites"),
		`the device test is in device-tests`},
	{"the device test without its required library", removeProperty(testModule, "required"),
		`the device test requires the library`},
}

// Flags that weaken the library, each in its cppflags and in the defaults' cflags: every one must
// be refused by the flag check, with its reason. -w the build system refuses itself ("Illegal
// flag").
func init() {
	for _, flag := range []string{"-Wno-everything", "-Wno-conversion", "-Wno-error=conversion",
		"-Wno-pedantic", "-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=0", "-D_FORTIFY_SOURCE=1",
		"-fno-stack-protector", "-ftrivial-auto-var-init=uninitialized"} {
		brokenCopies = append(brokenCopies,
			brokenCopy{flag + " in the library's cppflags", appendTo(libraryModule, "cppflags", flag),
				`library is compiled with warnings as errors and optimised.*` + regexp.QuoteMeta(flag)},
			brokenCopy{flag + " in the defaults' cflags", appendTo(defaultsModule, "cflags", flag),
				`compiled with warnings as errors and optimised.*` + regexp.QuoteMeta(flag)})
	}
}
