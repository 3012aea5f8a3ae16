import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function SettingsView() {
  return <ViewPlaceholder title="Settings" />;
}
