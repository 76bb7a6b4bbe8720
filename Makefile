# Builds the test program build/unit_test; `make check` runs the project's
# own test suite against it.

CXXFLAGS ?= -g -Wall -Wextra
# Every unit of the program is unoptimised and instrumented for gcov. These
# come after CXXFLAGS on every command, so an -O there does not override them.
UNIT_FLAGS := -O0 --coverage
PYTHON ?= python3

# Directory holding catch2/catch.hpp, when it is not on the compiler's path.
CATCH2_INCLUDE ?=
CATCH2_FLAGS := $(if $(CATCH2_INCLUDE),-isystem $(abspath $(CATCH2_INCLUDE)))
# A value as one word for the shell.
quote = '$(subst ','\'',$1)'
# What every compile passes before its own flags.
COMPILE_FLAGS = $(CPPFLAGS) $(CATCH2_FLAGS) $(CXXFLAGS)

# Units are compiled from the directory that holds them, so that source
# positions, assertion messages and coverage data carry bare file names.
# Dependency files therefore name test/ files bare; vpath finds them.
vpath %.cpp test
vpath %.h test

PROGRAM := build/unit_test
# Link order matters: main_test first, so the framework registers its
# reporters before the test case, and 1_test.gcda is written first.
PROGRAM_OBJS := build/main_test.o build/1_test.o

# The suite's own programs. They link a copy of the framework's main built
# without instrumentation and never touch the program's coverage data.
CHECK_MAIN := build/check/catch_main.o
CHECK_BINS := build/check/helpers_test build/check/helpers_test_ndebug \
              build/check/abort_fixture build/check/badtag_fixture
CHECK_COMPILE = $(CXX) -iquote $(CURDIR)/test -fmacro-prefix-map=$(CURDIR)/test/= \
                $(COMPILE_FLAGS) $(UNIT_FLAGS) \
                -MMD -MP -MT $@ -MF $(@:.o=.d)

.PHONY: all check clean
.DELETE_ON_ERROR:
# Keep the suite's objects, which are made through pattern rules.
.SECONDARY:

all: $(PROGRAM)

# Objects depend on build/flags, which changes only when the flags do, so
# that `make CPPFLAGS=...` rebuilds what it must and nothing else.
FLAGS_NOW := $(CXX) $(COMPILE_FLAGS) $(UNIT_FLAGS) $(LDFLAGS) $(LDLIBS)

ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),all)),)
  catch2_problem := $(shell CXX=$(call quote,$(CXX)) CPPFLAGS=$(call quote,$(CPPFLAGS)) \
      CATCH2_INCLUDE=$(call quote,$(CATCH2_INCLUDE)) scripts/find-catch2 2>&1)
  ifneq ($(.SHELLSTATUS),0)
    $(error $(or $(catch2_problem),scripts/find-catch2 failed))
  endif
  ifneq ($(FLAGS_NOW),$(file <build/flags))
    $(shell mkdir -p build)
    $(file >build/flags,$(FLAGS_NOW))
  endif
endif

build build/check:
	mkdir -p $@

# A failed compile still rewrites the unit's .gcno: drop the stale object
# with it, so that the next make compiles the unit again.
build/%.o: %.cpp build/flags | build
	rm -f $@
	cd test && $(CXX) $(COMPILE_FLAGS) $(UNIT_FLAGS) \
	    -MMD -MP -MT $@ -MF $(CURDIR)/build/$*.d -c $*.cpp -o $(CURDIR)/$@

$(PROGRAM): $(PROGRAM_OBJS)
	$(CXX) $(CXXFLAGS) $(UNIT_FLAGS) $(LDFLAGS) $^ $(LDLIBS) -o $@

$(CHECK_MAIN): main_test.cpp build/flags | build/check
	cd test && $(CXX) $(COMPILE_FLAGS) -O0 \
	    -MMD -MP -MT $@ -MF $(CURDIR)/$(@:.o=.d) -c main_test.cpp -o $(CURDIR)/$@

build/check/%.o: check/%.cpp build/flags | build/check
	$(CHECK_COMPILE) -c $< -o $(CURDIR)/$@

build/check/helpers_test_ndebug.o: check/helpers_test.cpp build/flags | build/check
	$(CHECK_COMPILE) -DNDEBUG -c $< -o $(CURDIR)/$@

build/check/%: $(CHECK_MAIN) build/check/%.o
	$(CXX) $(CXXFLAGS) $(UNIT_FLAGS) $(LDFLAGS) $^ $(LDLIBS) -o $@

check: $(PROGRAM) $(CHECK_BINS)
	$(PYTHON) check/run_checks.py

clean:
	rm -rf build

-include $(wildcard build/*.d build/check/*.d)
