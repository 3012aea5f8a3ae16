// The rules the control plane reports: switch one on or off (with a short
// undo), edit, create with an optional pattern trigger, delete.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { sendChange } from '../../api/client';
import { queries } from '../../api/queries';
import type { Rule } from '../../api/types';
import { QueryRefreshControls } from '../../shared/RefreshControls';
import { Switch } from '../../shared/Switch';
import { useModalFocus } from '../../shared/useModalFocus';
import {
  CounterCard,
  EmptyPanel,
  ErrorLine,
  ErrorText,
  FilterChips,
  LoadingPlaceholder,
  TablePanel,
  Th,
  Tr,
} from '../../shared/layout';

export const UNDO_MS = 5000;
const INSTALL_GUIDE = 'https://orvel.example/source/blob/main/docs/install-solo.md';

export const SEVERITY_FILTERS = [
  { value: 'all', label: 'All' },
  { value: 'critical', label: 'Critical' },
  { value: 'high', label: 'High' },
  { value: 'medium', label: 'Medium' },
  { value: 'low', label: 'Low' },
  { value: 'info', label: 'Info' },
];
const SEVERITIES = ['info', 'low', 'medium', 'high', 'critical'];
const MATCH_TYPES = ['regex', 'contains', 'equals'];
const ACTIONS = ['deny', 'monitor_only', 'require_approval', 'redact'];

/** A rule as the view reads it; members of another type read as empty. */
export interface RuleRow {
  id: string;
  name: string;
  description: string;
  severity: string;
  enabled: boolean;
  decision: string;
  source: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function readRule(rule: Rule): RuleRow {
  const action = rule.action;
  const decision =
    action !== null && typeof action === 'object' ? text((action as Record<string, unknown>).decision) : '';
  return {
    id: text(rule.id),
    name: text(rule.name),
    description: text(rule.description),
    severity: text(rule.severity),
    enabled: rule.enabled === true,
    decision,
    source: text(rule.source),
  };
}

interface RuleForm {
  mode: 'add' | 'edit';
  id: string;
  name: string;
  description: string;
  severity: string;
  enabled: boolean;
  triggerType: string;
  pattern: string;
  actionText: string;
}

const newForm = (): RuleForm => ({
  mode: 'add',
  id: '',
  name: '',
  description: '',
  severity: 'medium',
  enabled: true,
  triggerType: 'regex',
  pattern: '',
  actionText: 'deny',
});

const editForm = (rule: RuleRow): RuleForm => ({
  mode: 'edit',
  id: rule.id,
  name: rule.name,
  description: rule.description,
  severity: rule.severity,
  enabled: rule.enabled,
  triggerType: '',
  pattern: '',
  actionText: '',
});

/** The create body: the trigger members only when they are not empty. */
export function createBody(form: RuleForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: form.name,
    description: form.description,
    severity: form.severity,
    enabled: form.enabled,
  };
  if (form.triggerType !== '') body.trigger_type = form.triggerType;
  if (form.pattern !== '') body.pattern = form.pattern;
  if (form.actionText !== '') body.action_text = form.actionText;
  return body;
}

const severityTones: Record<string, string> = {
  critical: 'font-bold text-error bg-error/15',
  high: 'text-error bg-error/10',
  medium: 'text-tertiary bg-tertiary/10',
  low: 'text-primary-container bg-primary/10',
  info: 'text-outline bg-surface-container-high',
};

function SeverityBadge({ severity }: { severity: string }) {
  if (severity === '') return <span className="text-outline">—</span>;
  const tone = severityTones[severity] ?? 'text-on-surface-variant bg-surface-container-high';
  return <span className={`rounded px-2 py-0.5 text-[10px] uppercase tracking-wider ${tone}`}>{severity}</span>;
}

function BuiltInNote() {
  return (
    <p data-testid="built-in-note" className="mt-3 max-w-3xl text-sm text-on-surface-variant">
      <strong>7 built-in rules</strong> are always loaded on top of any custom rules: prompt injection, exfiltration
      patterns, secret redaction and schema enforcement. Three <strong>starter rule packs</strong> (16 rules, in{' '}
      <code className="font-mono text-xs">policies/starter/</code>) can be applied for credential exfiltration in tool
      arguments; for reverse shells, privilege escalation and persistence; and for DNS-tunnel, chat-webhook, DoH and Tor
      exfiltration channels. See{' '}
      <a href={INSTALL_GUIDE} target="_blank" rel="noreferrer noopener" className="text-primary-fixed underline">
        install-solo.md
      </a>{' '}
      for the catalogue.
    </p>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="block text-sm">
      <span className="mb-1 block font-semibold text-on-surface-variant">{label}</span>
      {children}
    </label>
  );
}

const input = 'w-full rounded border border-outline-variant bg-surface-container px-3 py-2 text-sm text-on-surface';

function Editor({
  form,
  error,
  saving,
  onChange,
  onCancel,
  onSave,
}: {
  form: RuleForm;
  error: string | null;
  saving: boolean;
  onChange: (form: RuleForm) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const title = form.mode === 'add' ? 'New Rule' : 'Edit Rule';
  const set = (fields: Partial<RuleForm>) => onChange({ ...form, ...fields });
  const dialog = useRef<HTMLDivElement>(null);
  // Escape is Cancel; the keyboard comes back to "+ Add Rule" or "Edit".
  useModalFocus(dialog, onCancel);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className="max-h-full w-full max-w-lg space-y-4 overflow-y-auto rounded-lg border border-outline-variant bg-surface-container-low p-6 shadow-xl"
      >
        <h2 className="text-lg font-semibold text-on-surface">{title}</h2>
        {error !== null && <ErrorLine>{error}</ErrorLine>}
        <Field label="Name">
          <input className={input} value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label="Description">
          <textarea
            className={input}
            rows={2}
            value={form.description}
            onChange={(e) => set({ description: e.target.value })}
          />
        </Field>
        <Field label="Severity">
          <select className={input} value={form.severity} onChange={(e) => set({ severity: e.target.value })}>
            {SEVERITIES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </Field>
        <div className="flex items-center justify-between text-sm">
          <span className="font-semibold text-on-surface-variant">Enabled</span>
          <Switch label="Enabled" on={form.enabled} onClick={() => set({ enabled: !form.enabled })} />
        </div>
        {form.mode === 'add' && (
          <fieldset className="space-y-3 rounded border border-outline-variant/50 p-4">
            <legend className="px-1 text-sm font-semibold text-on-surface">Simple trigger (optional)</legend>
            <Field label="Match type">
              <select className={input} value={form.triggerType} onChange={(e) => set({ triggerType: e.target.value })}>
                {MATCH_TYPES.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Action">
              <select className={input} value={form.actionText} onChange={(e) => set({ actionText: e.target.value })}>
                {ACTIONS.map((a) => (
                  <option key={a} value={a}>
                    {a}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Pattern">
              <input
                className={`${input} font-mono`}
                placeholder="e.g. (?i)ignore previous"
                value={form.pattern}
                onChange={(e) => set({ pattern: e.target.value })}
              />
            </Field>
          </fieldset>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" onClick={onCancel} className="rounded border border-outline-variant px-4 py-2 text-sm">
            Cancel
          </button>
          <button
            type="button"
            disabled={form.name === '' || saving}
            onClick={onSave}
            className="rounded bg-primary px-4 py-2 text-sm font-semibold text-white disabled:opacity-50"
          >
            Save
          </button>
        </div>
      </div>
    </div>
  );
}

const rulePath = (id: string) => `/api/v1/rules/${encodeURIComponent(id)}`;

export function PoliciesView() {
  const client = useQueryClient();
  const query = useQuery(queries.rules());
  const [filter, setFilter] = useState('all');
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState<RuleForm | null>(null);
  const [undo, setUndo] = useState<{ id: string; enabled: boolean } | null>(null);
  const undoTimer = useRef<number>();
  useEffect(() => () => window.clearTimeout(undoTimer.current), []);

  const refetch = () => client.invalidateQueries({ queryKey: queries.rules().queryKey });
  const reportError = (e: Error) => setError(e.message);

  const offerUndo = (record: { id: string; enabled: boolean }) => {
    window.clearTimeout(undoTimer.current);
    setUndo(record);
    undoTimer.current = window.setTimeout(() => setUndo(null), UNDO_MS);
  };

  const toggle = useMutation({
    mutationFn: ({ id, enabled }: { id: string; enabled: boolean; undoable: boolean }) =>
      sendChange('PATCH', rulePath(id), { enabled }, { failure: 'update rule failed', serverText: true }),
    // Undo is offered only for a toggle the daemon took: a refused one shows its failure alone.
    onSuccess: (_, { id, enabled, undoable }) => {
      if (undoable) offerUndo({ id, enabled: !enabled });
    },
    onError: reportError,
    // Whatever the outcome, the switches show what the daemon then holds.
    onSettled: refetch,
  });
  const save = useMutation({
    mutationFn: (f: RuleForm) =>
      f.mode === 'add'
        ? sendChange('POST', '/api/v1/rules', createBody(f), { failure: 'create rule failed', serverText: true })
        : sendChange(
            'PATCH',
            rulePath(f.id),
            { name: f.name, description: f.description, severity: f.severity, enabled: f.enabled },
            { failure: 'update rule failed', serverText: true },
          ),
    onSuccess: () => {
      setForm(null);
      return refetch();
    },
    onError: reportError,
  });
  const remove = useMutation({
    mutationFn: (id: string) => sendChange('DELETE', rulePath(id), undefined, { failure: 'delete rule failed', serverText: true }),
    onSuccess: refetch,
    onError: reportError,
  });

  if (query.isPending) return <LoadingPlaceholder testId="policies-loading" rowClass="h-12" subtitle={false} />;
  if (query.isError) return <ErrorText>Failed to load rules.</ErrorText>;

  const rules = query.data.map(readRule);
  const enabled = rules.filter((rule) => rule.enabled).length;
  const shown = filter === 'all' ? rules : rules.filter((rule) => rule.severity === filter);

  const startToggle = (rule: RuleRow) => {
    setError(null);
    toggle.mutate({ id: rule.id, enabled: !rule.enabled, undoable: true });
  };
  const undoToggle = () => {
    if (undo === null) return;
    window.clearTimeout(undoTimer.current);
    setUndo(null);
    toggle.mutate({ id: undo.id, enabled: undo.enabled, undoable: false });
  };
  const openEditor = (next: RuleForm) => {
    setError(null);
    setForm(next);
  };
  const deleteRule = (rule: RuleRow) => {
    setError(null);
    const question = `Delete rule "${rule.name}"? This permanently removes it; the gateway will stop applying the rule on the next reload.`;
    if (window.confirm(question)) remove.mutate(rule.id);
  };

  return (
    <div data-testid="view">
      {/* The note takes the room the controls leave, so they stay on the right as in every view's header. */}
      <div className="mb-8 flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-[min(20rem,100%)] flex-1">
          <h1 className="text-headline-md font-headline text-on-surface">Enforcement Policies</h1>
          <p className="mt-2 text-lg text-on-surface-variant/80">
            Rule definitions governing agent behavior and access control decisions.
          </p>
          <BuiltInNote />
        </div>
        <div data-testid="header-controls" className="flex max-w-full flex-wrap items-center gap-4">
          <QueryRefreshControls query={query} queryKey={queries.rules().queryKey} />
          <CounterCard icon="policy" label="Active rules" value={`${enabled} / ${rules.length}`} />
          <button
            type="button"
            onClick={() => openEditor(newForm())}
            className="rounded bg-primary px-4 py-2 text-sm font-semibold text-white"
          >
            + Add Rule
          </button>
        </div>
      </div>

      <FilterChips label="Severity filter" options={SEVERITY_FILTERS} value={filter} onChange={setFilter} />

      {/* While the editor is open the line shows inside it, above the backdrop. */}
      {error !== null && form === null && <ErrorLine>{error}</ErrorLine>}

      {shown.length === 0 ? (
        <EmptyPanel icon="policy">
          {filter === 'all' ? 'No rules configured yet. Click + Add Rule to create one.' : `No rules at ${filter} severity.`}
        </EmptyPanel>
      ) : (
        <TablePanel label="Rules">
          <thead>
            <tr className="border-b border-outline-variant/30">
              <Th>Enabled</Th>
              <Th>Name</Th>
              <Th>Severity</Th>
              <Th>Decision</Th>
              <Th>Source</Th>
              <Th className="text-right">Actions</Th>
            </tr>
          </thead>
          <tbody>
            {shown.map((rule, i) => (
              <Tr key={rule.id || i} data-testid="rule-row" className={rule.enabled ? '' : 'opacity-60'}>
                <td className="px-4 py-3">
                  <Switch
                    label={`Enabled: ${rule.name}`}
                    on={rule.enabled}
                    disabled={toggle.isPending}
                    onClick={() => startToggle(rule)}
                  />
                </td>
                <td className="max-w-md px-4 py-3">
                  <div className="font-semibold text-on-surface">{rule.name}</div>
                  <div className="truncate text-xs text-on-surface-variant" title={rule.description}>
                    {rule.description || '—'}
                  </div>
                </td>
                <td className="px-4 py-3">
                  <SeverityBadge severity={rule.severity} />
                </td>
                <td className="px-4 py-3 font-mono text-xs">{rule.decision || '—'}</td>
                <td className="px-4 py-3 font-mono text-xs uppercase">{rule.source || '—'}</td>
                <td className="px-4 py-3 text-right">
                  <span className="inline-flex gap-2">
                    <button
                      type="button"
                      onClick={() => openEditor(editForm(rule))}
                      className="rounded border border-outline-variant px-3 py-1 text-xs"
                    >
                      Edit
                    </button>
                    <button
                      type="button"
                      disabled={remove.isPending}
                      onClick={() => deleteRule(rule)}
                      className="rounded border border-error/40 px-3 py-1 text-xs text-error disabled:opacity-50"
                    >
                      Delete
                    </button>
                  </span>
                </td>
              </Tr>
            ))}
          </tbody>
        </TablePanel>
      )}

      {undo !== null && (
        <div
          role="status"
          className="fixed bottom-6 right-6 z-40 flex items-center gap-4 rounded-lg border border-outline-variant bg-surface-container-high px-4 py-3 text-sm shadow-xl"
        >
          <span>Toggled — undo within 5 seconds</span>
          <button type="button" onClick={undoToggle} className="font-semibold text-primary-fixed">
            Undo
          </button>
        </div>
      )}

      {form !== null && (
        <Editor
          form={form}
          error={error}
          saving={save.isPending}
          onChange={setForm}
          onCancel={() => setForm(null)}
          onSave={() => {
            setError(null);
            save.mutate(form);
          }}
        />
      )}
    </div>
  );
}
