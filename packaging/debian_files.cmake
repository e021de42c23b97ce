# The files a distribution expects beside the binary, made from the repository's own ones:
# the machine-readable copyright file from LICENSE, the Debian changelog from CHANGELOG.md.
# Configure time; the results go to ${CMAKE_BINARY_DIR}/packaging.

# The weekday name of a date, for the changelog's RFC 2822 dates (Sakamoto's method).
function(havrel_weekday year month day out)
    set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
    math(EXPR index "${month} - 1")
    list(GET offsets ${index} offset)
    if(month LESS 3)
        math(EXPR year "${year} - 1")
    endif()
    math(EXPR w "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
    set(names Sun Mon Tue Wed Thu Fri Sat)
    list(GET names ${w} name)
    set(${out} ${name} PARENT_SCOPE)
endfunction()

# Takes the first line off the text in the variable named `text` into the variable named
# `line`. Files are read whole and split here, not with file(STRINGS), whose list would be
# upset by semicolons and brackets in the text.
macro(havrel_pop_line text line)
    string(FIND "${${text}}" "\n" _havrel_end)
    if(_havrel_end EQUAL -1)
        set(${line} "${${text}}")
        set(${text} "")
    else()
        string(SUBSTRING "${${text}}" 0 ${_havrel_end} ${line})
        math(EXPR _havrel_end "${_havrel_end} + 1")
        string(SUBSTRING "${${text}}" ${_havrel_end} -1 ${text})
    endif()
endmacro()

# LICENSE -> copyright, in the Debian machine-readable format (the MIT licence is "Expat"
# there). The copyright line of LICENSE gives the holders; the paragraphs after it the text.
function(havrel_debian_copyright license out)
    set(holders "")
    set(text "")
    set(in_text FALSE)
    file(READ ${license} rest)
    while(NOT rest STREQUAL "")
        havrel_pop_line(rest line)
        if(line MATCHES "^Copyright \\(c\\) (.*)$")
            set(holders "${CMAKE_MATCH_1}")
            set(in_text TRUE)
        elseif(in_text)
            if(line STREQUAL "")
                string(APPEND text " .\n")
            else()
                string(APPEND text " ${line}\n")
            endif()
        endif()
    endwhile()
    if(holders STREQUAL "" OR text STREQUAL "")
        message(FATAL_ERROR "${license} has no 'Copyright (c) ...' line followed by the licence")
    endif()
    # The text begins after the blank line that follows the copyright line.
    string(REGEX REPLACE "^ \\.\n" "" text "${text}")
    file(WRITE ${out}
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: havrel\n"
        "\n"
        "Files: *\n"
        "Copyright: ${holders}\n"
        "License: Expat\n"
        "\n"
        "License: Expat\n"
        "${text}")
endfunction()

# CHANGELOG.md -> the Debian changelog: each "## <version> (<yyyy-mm-dd>)" entry with its
# "- " items (continued on lines indented by two blanks). The newest version must be
# `version`, so the package never carries a changelog of another release.
function(havrel_debian_changelog changelog version maintainer out)
    set(result "")
    set(entry_open FALSE)
    set(first_version "")
    set(trailer "")
    file(READ ${changelog} rest)
    while(NOT rest STREQUAL "")
        havrel_pop_line(rest line)
        if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
            set(v "${CMAKE_MATCH_1}")
            set(y "${CMAKE_MATCH_2}")
            set(m "${CMAKE_MATCH_3}")
            set(d "${CMAKE_MATCH_4}")
            if(first_version STREQUAL "")
                set(first_version "${v}")
            endif()
            if(entry_open)
                string(APPEND result "\n -- ${trailer}\n\n")
            endif()
            string(REGEX REPLACE "^0" "" month "${m}")
            string(REGEX REPLACE "^0" "" day "${d}")
            havrel_weekday(${y} ${month} ${day} weekday)
            set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
            math(EXPR mi "${month} - 1")
            list(GET months ${mi} month_name)
            set(trailer "${maintainer}  ${weekday}, ${d} ${month_name} ${y} 00:00:00 +0000")
            string(APPEND result "havrel (${v}) unstable; urgency=medium\n\n")
            set(entry_open TRUE)
        elseif(entry_open AND line MATCHES "^(- |  )(.*)$")
            set(out_line "    ${CMAKE_MATCH_2}")
            if(CMAKE_MATCH_1 STREQUAL "- ")
                set(out_line "  * ${CMAKE_MATCH_2}")
            endif()
            # Debian's changelog lines end by the 80th column.
            string(LENGTH "${out_line}" length)
            if(length GREATER 80)
                message(FATAL_ERROR "${changelog}: '${line}' is too long for the Debian changelog")
            endif()
            string(APPEND result "${out_line}\n")
        elseif(entry_open AND NOT line STREQUAL "")
            message(FATAL_ERROR "${changelog}: a release's entry holds only '- ' items: '${line}'")
        endif()
    endwhile()
    if(NOT entry_open)
        message(FATAL_ERROR "${changelog} has no '## <version> (<yyyy-mm-dd>)' entry")
    endif()
    if(NOT first_version STREQUAL version)
        message(FATAL_ERROR "${changelog}: the newest entry is ${first_version}, the build is ${version}")
    endif()
    string(APPEND result "\n -- ${trailer}\n")
    # Markdown code spans read as plain text in the changelog.
    string(REPLACE "`" "" result "${result}")
    file(WRITE ${out} "${result}")
endfunction()

# A file compressed as Debian does (gzip -9n: no name, no time, so the bytes stay the same),
# at build time.
function(havrel_gzip input output target)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${output} -P ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
        DEPENDS ${input} ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
