// Checks the release package's PowerShell scripts with tree-sitter's PowerShell grammar:
//   - every script parses without an error;
//   - a function of the package is called only where it is defined, in the script itself or in
//     what the script dot-sources; any other Verb-Noun command is one of the known cmdlets;
//   - each shell script and its PowerShell twin accept the same options, through the one table of
//     contract.json from "--option" to "-Parameter";
//   - with --calls FILE (written by the manager's flows on the simulated Windows host): every
//     parameter the manager passes to a script is declared in the script's param() block, and every
//     mandatory one is passed.
// Usage: node check.mjs SCRIPTS_DIR [--calls FILE]. Every finding is printed; any fails the run.

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setFlagsFromString } from 'node:v8';

// The grammar is a large WebAssembly module: V8's optimising compiler would spend ten seconds on it
// for a run that takes well under one with the baseline compiler alone.
setFlagsFromString('--liftoff-only');

const here = dirname(fileURLToPath(import.meta.url));

let Parser;
let Language;
try {
    ({ Parser, Language } = await import('web-tree-sitter'));
} catch (error) {
    console.error(`web-tree-sitter is not installed (${error.message}). Run "npm ci" in ${here}.`);
    process.exit(2);
}

const args = process.argv.slice(2);
const scriptsDir = args[0];
const callsIndex = args.indexOf('--calls');
const callsFile = callsIndex >= 0 ? args[callsIndex + 1] : null;
if (!scriptsDir || (callsIndex >= 0 && !callsFile)) {
    console.error('Usage: node check.mjs SCRIPTS_DIR [--calls FILE]');
    process.exit(2);
}

const contract = JSON.parse(readFileSync(join(here, 'contract.json'), 'utf8'));
const findings = [];
const lower = (text) => text.toLowerCase();

// --- Parsing -------------------------------------------------------------------------------------

await Parser.init();
const grammar = join(here, 'node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm');
const parser = new Parser();
parser.setLanguage(await Language.load(grammar));

function* descendants(node) {
    for (const child of node.namedChildren) {
        yield child;
        yield* descendants(child);
    }
}

function errorsOf(node, found = []) {
    if (node.isError || node.isMissing) {
        const what = node.isMissing ? `missing ${node.type}` : `unexpected "${node.text.slice(0, 40)}"`;
        found.push(`${node.startPosition.row + 1}:${node.startPosition.column + 1}: ${what}`);
    } else if (node.hasError) {
        for (const child of node.children) {
            errorsOf(child, found);
        }
    }
    return found;
}

// "$Name" or "${Name}" without the sigil and braces.
const variableName = (text) => text.replace(/^\$/, '').replace(/^\{(.*)\}$/, '$1');

// [Parameter(Mandatory)] or [Parameter(Mandatory = $true)].
function isMandatory(parameter) {
    for (const attribute of parameter.descendantsOfType('attribute')) {
        const name = attribute.childForFieldName('attribute_name') ?? attribute.namedChildren[0];
        if (!name || name.type !== 'attribute_name' || lower(name.text) !== 'parameter') {
            continue;
        }
        for (const argument of attribute.descendantsOfType('attribute_argument')) {
            const [key, value] = argument.namedChildren;
            if (key && lower(key.text) === 'mandatory' && (!value || lower(value.text) === '$true')) {
                return true;
            }
        }
    }
    return false;
}

function scriptParameters(root) {
    const block = root.namedChildren.find((child) => child.type === 'param_block');
    if (!block) {
        return [];
    }
    return block.descendantsOfType('script_parameter')
        .filter((parameter) => parameter.parent.parent.id === block.id)
        .map((parameter) => {
            const variable = parameter.namedChildren.find((child) => child.type === 'variable');
            return { name: variableName(variable.text), mandatory: isMandatory(parameter) };
        });
}

function analyse(file, text) {
    const tree = parser.parse(text.replace(/^\uFEFF/, ''));
    const root = tree.rootNode;
    const script = {
        file,
        errors: errorsOf(root),
        parameters: scriptParameters(root),
        functions: new Set(),
        dotSourced: [],
        calls: [],
        optionLiterals: new Set(),
    };
    for (const node of descendants(root)) {
        if (node.type === 'function_statement') {
            const name = node.namedChildren.find((child) => child.type === 'function_name');
            script.functions.add(lower(name.text));
        } else if (node.type === 'command') {
            const operator = node.namedChildren.find((child) => child.type === 'command_invokation_operator');
            const name = node.childForFieldName('command_name');
            if (operator && operator.text === '.') {
                // . (Join-Path $PSScriptRoot 'other.ps1')
                const target = name.text.match(/([\w.-]+\.ps1)/i);
                if (target) {
                    script.dotSourced.push(target[1]);
                } else {
                    findings.push(`${file}:${node.startPosition.row + 1}: dot-sources what the check cannot name: ${name.text}`);
                }
            } else if (name && name.type === 'command_name') {
                script.calls.push({ name: name.text, line: node.startPosition.row + 1 });
            }
        } else if (node.type === 'string_literal') {
            const option = node.text.match(/^['"](--[a-z0-9-]+)['"]$/);
            if (option) {
                script.optionLiterals.add(option[1]);
            }
        }
    }
    tree.delete();
    return script;
}

const scripts = new Map();
for (const file of readdirSync(scriptsDir).filter((name) => name.endsWith('.ps1')).sort()) {
    const script = analyse(file, readFileSync(join(scriptsDir, file), 'utf8'));
    for (const error of script.errors) {
        findings.push(`${file}:${error}: parse error`);
    }
    scripts.set(lower(file), script);
}
if (scripts.size === 0) {
    findings.push(`no PowerShell scripts found in ${scriptsDir}`);
}

// --- Functions -----------------------------------------------------------------------------------

const packageFunctions = new Set([...scripts.values()].flatMap((script) => [...script.functions]));
const knownCmdlets = new Set(contract.cmdlets.map(lower));

// The functions a script can call: its own and those of what it dot-sources, transitively.
function reachableFunctions(script, seen = new Set()) {
    if (seen.has(lower(script.file))) {
        return new Set();
    }
    seen.add(lower(script.file));
    const functions = new Set(script.functions);
    for (const target of script.dotSourced) {
        const other = scripts.get(lower(target));
        if (!other) {
            findings.push(`${script.file}: dot-sources ${target}, which is not in the package`);
            continue;
        }
        for (const name of reachableFunctions(other, seen)) {
            functions.add(name);
        }
    }
    return functions;
}

for (const script of scripts.values()) {
    const reachable = reachableFunctions(script);
    for (const call of script.calls) {
        const name = lower(call.name);
        if (packageFunctions.has(name)) {
            if (!reachable.has(name)) {
                findings.push(`${script.file}:${call.line}: calls ${call.name}, which neither it nor what it dot-sources defines`);
            }
        } else if (/^[a-z]+-[a-z0-9]+$/i.test(call.name) && !knownCmdlets.has(name)) {
            findings.push(`${script.file}:${call.line}: calls ${call.name}, which is no function of the package and no known cmdlet`);
        }
    }
}

// --- Shell twins ---------------------------------------------------------------------------------

// The options a shell script's own parsing accepts: the "--option)" branches of its case statements.
function shellOptions(file) {
    const text = readFileSync(join(scriptsDir, file), 'utf8');
    const options = new Set();
    for (const match of text.matchAll(/^\s*((?:--[a-z0-9-]+\s*\|\s*)*--[a-z0-9-]+)\)/gm)) {
        for (const option of match[1].split('|')) {
            options.add(option.trim());
        }
    }
    if (/^\s*tarnis_parse_log_path_only\b/m.test(text)) {
        options.add('--log-path');
    }
    return options;
}

const optionTable = new Map(Object.entries(contract.options).map(([option, name]) => [option, lower(name)]));
const parameterTable = new Map([...optionTable].map(([option, name]) => [name, option]));
const otherOptions = new Set(contract.options_of_other_programs);

for (const [ps1, sh] of Object.entries(contract.twins)) {
    const script = scripts.get(lower(ps1));
    if (!script) {
        findings.push(`${ps1}: listed as the twin of ${sh}, but not in the package`);
        continue;
    }
    let options;
    try {
        options = shellOptions(sh);
    } catch {
        findings.push(`${sh}: listed as the twin of ${ps1}, but not in the package`);
        continue;
    }
    const declared = new Set(script.parameters.map((parameter) => lower(parameter.name)));
    const shellOnly = contract.shell_only[sh] ?? {};
    const powershellOnly = new Map(Object.keys(contract.powershell_only[ps1] ?? {}).map((name) => [lower(name), name]));
    for (const option of [...options].sort()) {
        if (option in shellOnly) {
            continue;
        }
        const name = optionTable.get(option);
        if (!name) {
            findings.push(`${sh} accepts ${option}, which the option table does not name`);
        } else if (!declared.has(name)) {
            findings.push(`${sh} accepts ${option}, but ${ps1} declares no -${contract.options[option]}`);
        }
    }
    for (const parameter of script.parameters) {
        const name = lower(parameter.name);
        if (powershellOnly.has(name)) {
            continue;
        }
        const option = parameterTable.get(name);
        if (!option) {
            findings.push(`${ps1} declares -${parameter.name}, which the option table does not name`);
        } else if (!options.has(option)) {
            findings.push(`${ps1} declares -${parameter.name}, but ${sh} accepts no ${option}`);
        }
    }
    // A one-sided entry names something that exists on its side: the list does not outlive the option.
    for (const option of Object.keys(shellOnly)) {
        if (!options.has(option)) {
            findings.push(`contract.json: ${sh} is said to accept ${option} alone, but it does not accept it`);
        }
    }
    for (const [name, spelled] of powershellOnly) {
        if (!declared.has(name)) {
            findings.push(`contract.json: ${ps1} is said to declare -${spelled} alone, but it does not declare it`);
        }
    }
    // What the PowerShell twin hands on must be an option of the shell twin.
    for (const option of [...script.optionLiterals].sort()) {
        if (!options.has(option) && !otherOptions.has(option)) {
            findings.push(`${ps1} hands on ${option}, which ${sh} does not accept`);
        }
    }
}

// --- The manager's calls -------------------------------------------------------------------------

if (callsFile) {
    let calls = [];
    try {
        calls = JSON.parse(readFileSync(callsFile, 'utf8'));
    } catch (error) {
        findings.push(`the manager's calls cannot be read from ${callsFile}: ${error.message}`);
    }
    const called = new Set();
    for (const call of calls) {
        const script = scripts.get(lower(call.script));
        if (!script) {
            findings.push(`${call.flow}: runs ${call.script}, which is not in the package`);
            continue;
        }
        called.add(lower(call.script));
        const declared = new Map(script.parameters.map((parameter) => [lower(parameter.name), parameter]));
        const passed = new Set(call.parameters.map(lower));
        for (const name of call.parameters) {
            if (!declared.has(lower(name))) {
                findings.push(`${call.flow}: passes -${name} to ${call.script}, whose param() block does not declare it`);
            }
        }
        for (const parameter of script.parameters) {
            if (parameter.mandatory && !passed.has(lower(parameter.name))) {
                findings.push(`${call.flow}: runs ${call.script} without its mandatory -${parameter.name}`);
            }
        }
    }
    if (calls.length === 0) {
        findings.push(`${callsFile} lists no calls of the manager`);
    }
}

for (const finding of findings) {
    console.log(finding);
}
console.log(`${scripts.size} PowerShell scripts checked${callsFile ? ' with the manager\'s calls' : ''}: ` +
    `${findings.length} finding(s).`);
process.exit(findings.length === 0 ? 0 : 1);
